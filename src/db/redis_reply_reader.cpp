// The reply reader (redis_reply_reader.hpp).
//
// hiredis's reader calls our functions for every value it has parsed: an
// array as soon as its length line has come (before any element), a
// string once all its bytes have. The root value is allocated on its own;
// every other value lives inside its parent's items, and the pointer handed
// back to hiredis is used only while that value's own elements are read,
// before its parent grows again. hiredis frees only the root, with
// free_reply.
//
// hiredis refuses a length past an int itself; any smaller claim it takes
// at its word, allocating for it (an array of 2^31 - 1 elements) and then
// waiting for every element. Ours refuse the claim before anything is
// allocated, and an element past its array's length as well.
#include "db/redis_reply_reader.hpp"

#include <hiredis/read.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <new>

#include "db/redis_client_error.hpp"

namespace pelorix::db {
namespace {

using Budget = RedisReplyReader::Budget;

// A reply that took more than this leaves its parser's buffer as large:
// the parser is made anew.
constexpr std::size_t kRenewAfter = std::size_t{1} << 20;

// In MiB or KiB where the cap is a whole number of them.
std::string size_text(std::size_t bytes) {
  if (bytes % (1 << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes % (1 << 10) == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} 字节", bytes);
}
std::string line_too_long(const RedisReplyCaps& caps) { return "回复过大（一行超过 " + size_text(caps.line) + "）"; }

Budget& budget_of(const redisReadTask* task) { return *static_cast<Budget*>(task->privdata); }

std::size_t room_of(const Budget& b) { return b.caps.bytes - std::min(b.bytes, b.caps.bytes); }

// nullptr tells hiredis to stop; it then reports "Out of memory", and
// next() reports our reason instead.
void* refuse(const redisReadTask* task, std::string why) {
  Budget& b = budget_of(task);
  if (b.failure.empty()) b.failure = std::move(why);
  return nullptr;
}

// Counts one value of `bytes` bytes; false when it does not fit.
bool charge(const redisReadTask* task, std::size_t bytes) {
  Budget& b = budget_of(task);
  const std::size_t room = room_of(b);
  if (room < kRedisValueBytes || bytes > room - kRedisValueBytes) return false;
  b.bytes += kRedisValueBytes + bytes;
  return true;
}

// Puts `value` where the task says: a reply of its own, or the next
// element of its parent array.
void* place(const redisReadTask* task, RedisReply&& value) {
  if (!task->parent) return new (std::nothrow) RedisReply(std::move(value));
  auto* parent = static_cast<RedisReply*>(task->parent->obj);
  if (task->idx < 0 || task->idx >= task->parent->elements ||
      parent->items.size() != static_cast<std::size_t>(task->idx))
    return refuse(task, reply_too_large_text(budget_of(task).caps.bytes));
  parent->items.push_back(std::move(value));
  return &parent->items.back();
}

// A value past the cap: refused before it is built.
void* too_large(const redisReadTask* task) { return refuse(task, reply_too_large_text(budget_of(task).caps.bytes)); }

void* create_string(const redisReadTask* task, char* str, std::size_t len) {
  if (!charge(task, len)) return too_large(task);
  switch (task->type) {
    case REDIS_REPLY_STATUS: return place(task, RedisReply::status(std::string(str, len)));
    case REDIS_REPLY_ERROR: return place(task, RedisReply::error(std::string_view(str, len)));
    default: return place(task, RedisReply::bulk(std::string(str, len)));
  }
}

void* create_array(const redisReadTask* task, int elements) {
  // The claim is checked before anything is made for it: its elements will
  // cost at least a value each.
  if (elements < 0 || !charge(task, 0) ||
      static_cast<std::size_t>(elements) > room_of(budget_of(task)) / kRedisValueBytes)
    return too_large(task);
  RedisReply array = RedisReply::array({});
  // Grown as the elements come: the length is only a claim.
  array.items.reserve(std::min<std::size_t>(static_cast<std::size_t>(elements), 1024));
  return place(task, std::move(array));
}

void* create_integer(const redisReadTask* task, long long value) {
  if (!charge(task, 0)) return too_large(task);
  return place(task, RedisReply::of_integer(static_cast<std::int64_t>(value)));
}

void* create_nil(const redisReadTask* task) {
  if (!charge(task, 0)) return too_large(task);
  return place(task, RedisReply::nil());
}

void free_reply(void* reply) { delete static_cast<RedisReply*>(reply); }

redisReplyObjectFunctions kReplyFunctions = {create_string, create_array, create_integer, create_nil, free_reply};

}  // namespace

std::string reply_too_large_text(std::size_t bytes) { return "回复过大（超过 " + size_text(bytes) + "）"; }

RedisReplyReader::RedisReplyReader(RedisReplyCaps caps)
    : reader_(redisReaderCreateWithFunctions(&kReplyFunctions)), budget_(caps) {
  if (!reader_) throw std::bad_alloc();
  reader_->privdata = &budget_;
}

RedisReplyReader::~RedisReplyReader() { redisReaderFree(reader_); }

void RedisReplyReader::renew() {
  redisReader* fresh = redisReaderCreateWithFunctions(&kReplyFunctions);
  if (!fresh) return;  // the old one still works
  redisReaderFree(reader_);
  reader_ = fresh;
  reader_->privdata = &budget_;
}

void RedisReplyReader::feed(std::string_view bytes) {
  if (redisReaderFeed(reader_, bytes.data(), bytes.size()) != REDIS_OK) throw RedisError(reader_->errstr);
}

// The reader's own error text, except for the lengths it refuses before
// our functions see them (past what an int or a size holds): those are
// replies past the cap too, and are told the same way.
std::string RedisReplyReader::failure() const {
  if (!budget_.failure.empty()) return budget_.failure;
  std::string_view said = reader_->errstr;
  if (said == "Multi-bulk length out of range" || said == "Bulk string length out of range")
    return reply_too_large_text(budget_.caps.bytes);
  return std::string(said);
}

std::optional<RedisReply> RedisReplyReader::next() {
  void* got = nullptr;
  if (redisReaderGetReply(reader_, &got) != REDIS_OK) throw RedisError(failure());
  if (got) {
    std::unique_ptr<RedisReply> reply(static_cast<RedisReply*>(got));
    const bool long_reply = budget_.bytes > kRenewAfter;
    budget_ = Budget(budget_.caps);
    if (long_reply && reader_->len == reader_->pos) renew();
    return std::move(*reply);
  }
  // Nothing complete yet. What waits unread starts at the value being read,
  // just after its type byte: a bulk string waits for its bytes (its length
  // line is short), anything else for the end of its line, which hiredis
  // would search again from the start at every read.
  const RedisReplyCaps& caps = budget_.caps;
  const std::size_t room = room_of(budget_);
  std::string_view unread(reader_->buf + reader_->pos, reader_->len - reader_->pos);
  if (reader_->ridx >= 0 && reader_->rstack[reader_->ridx].type == REDIS_REPLY_STRING) {
    // Its length is a claim like any other: refused as it is read, before
    // that many bytes are waited for and held.
    std::uint64_t claimed = 0;
    if (auto end = unread.find("\r\n"); end != std::string_view::npos) {
      auto [at, ec] = std::from_chars(unread.data(), unread.data() + end, claimed);
      if (ec == std::errc::result_out_of_range ||
          (ec == std::errc{} && (room < kRedisValueBytes || claimed > room - kRedisValueBytes)))
        throw RedisError(reply_too_large_text(caps.bytes));
    }
  }
  if (unread.size() > room + caps.line) throw RedisError(reply_too_large_text(caps.bytes));
  if (unread.size() > caps.line && unread.substr(0, caps.line).find("\r\n") == std::string_view::npos)
    throw RedisError(line_too_long(caps));
  return std::nullopt;
}

}  // namespace pelorix::db
