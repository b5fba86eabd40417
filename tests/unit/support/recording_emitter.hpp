// An EventEmitter that keeps what it is given, for tests to read: events
// by name, JSON frames and bytes by channel, and a backlog per channel the
// test sets. Safe to feed from any thread; the readers hand out copies.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/hub_emitter.hpp"
#include "base/json.hpp"

namespace pelorix::test {

class RecordingEmitter final : public EventEmitter {
 public:
  struct Sent {
    std::string target;  // the event's name or the channel's id
    json value;          // the payload; bytes as a JSON string
  };

  void emit_event(std::string name, json payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::move(name), std::move(payload)});
  }
  void send_bytes(std::string channel_id, std::string bytes) override {
    std::lock_guard lock(mu_);
    if (!refused_.empty() && bytes == refused_) throw std::runtime_error("send failed");
    received_[channel_id] += bytes;
    frames_.push_back({std::move(channel_id), std::move(bytes)});
  }
  void send_json(std::string channel_id, json value) override {
    std::lock_guard lock(mu_);
    values_.push_back(value);
    frames_.push_back({std::move(channel_id), std::move(value)});
  }
  ChannelBacklog channel_backlog(const std::string& channel_id) override {
    std::lock_guard lock(mu_);
    return backlogs_[channel_id];
  }
  void cut_channel(const std::string&, std::uint64_t) override {}

  // What a channel's socket has not yet taken, as its backlog reports it.
  void set_unsent(const std::string& channel_id, std::uint64_t unsent) {
    std::lock_guard lock(mu_);
    backlogs_[channel_id] = ChannelBacklog{1, unsent, 0};
  }
  // A chunk of bytes whose sending throws.
  void refuse(std::string chunk) {
    std::lock_guard lock(mu_);
    refused_ = std::move(chunk);
  }

  std::vector<Sent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The payloads of the events called `name`, in order.
  std::vector<json> events_named(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (const auto& e : events_)
      if (e.target == name) out.push_back(e.value);
    return out;
  }
  std::vector<Sent> frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  // The values of the JSON frames, on whichever channel, in order.
  std::vector<json> json_frames() const {
    std::lock_guard lock(mu_);
    return values_;
  }
  // The bytes sent to a channel, joined.
  std::string received(const std::string& channel_id) const {
    std::lock_guard lock(mu_);
    auto it = received_.find(channel_id);
    return it == received_.end() ? std::string() : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Sent> events_, frames_;
  std::vector<json> values_;
  std::map<std::string, std::string> received_;
  std::map<std::string, ChannelBacklog> backlogs_;
  std::string refused_;
};

}  // namespace pelorix::test
