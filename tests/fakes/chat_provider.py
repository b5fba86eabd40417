#!/usr/bin/env python3
"""An OpenAI-compatible chat-completions provider for the tests: loopback
only, one process, answers from a script.

The script file (JSON, read again at every request) maps a path suffix to
the list of replies for requests whose path ends with it, given in order:

  {"/chat/completions": [REPLY, ...], "/models": [REPLY, ...]}

The n-th request to a suffix gets its n-th reply; once the list is used up
its last reply repeats. Writing a new script starts every list again. A
request without a scripted reply gets 404.

REPLY is an object:
  status   HTTP status (200)
  headers  extra response headers
  json     a body sent whole as JSON, or
  body     a text sent whole, or
  chunks   a list of {"text": str} or {"hex": str}, each with an optional
           "delay" in seconds before it and an optional "repeat" count (1),
           sent one write each with chunked transfer encoding (a character
           can be split across two writes)
  drop     after the chunks, close the connection without ending the body
  hang     seconds to keep the connection open after the chunks

Every request is appended to the log file as one JSON line: method, path,
headers (lower-case names), body (parsed JSON, else text).

  chat_provider.py --port P --script script.json --log log.jsonl
"""
import argparse
import http.server
import json
import os
import socketserver
import threading
import time


class Provider:
    def __init__(self, script_path, log_path):
        self.script_path = script_path
        self.log_path = log_path
        self.lock = threading.Lock()
        self.script_text = None
        self.counts = {}

    def reply_for(self, path):
        with self.lock:
            try:
                with open(self.script_path) as f:
                    text = f.read()
            except OSError:
                text = "{}"
            if text != self.script_text:
                self.script_text = text
                self.counts = {}
            script = json.loads(text or "{}")
            for suffix in sorted(script, key=len, reverse=True):
                if path.split("?")[0].endswith(suffix):
                    replies = script[suffix]
                    n = self.counts.get(suffix, 0)
                    self.counts[suffix] = n + 1
                    return replies[min(n, len(replies) - 1)] if replies else None
            return None

    def log(self, entry):
        with self.lock:
            with open(self.log_path, "a") as f:
                f.write(json.dumps(entry, ensure_ascii=False) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = raw.decode("utf-8", "replace")
        self.server.provider.log({"method": self.command, "path": self.path,
                                  "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body})
        reply = self.server.provider.reply_for(self.path)
        if reply is None:
            reply = {"status": 404, "json": {"error": "no scripted reply"}}
        self.send_reply(reply)

    do_GET = handle_any
    do_POST = handle_any

    def send_reply(self, reply):
        status = reply.get("status", 200)
        self.send_response(status)
        for name, value in reply.get("headers", {}).items():
            self.send_header(name, value)
        if "chunks" not in reply:
            if "json" in reply:
                data = json.dumps(reply["json"], ensure_ascii=False).encode()
                self.send_header("Content-Type", "application/json")
            else:
                data = reply.get("body", "").encode()
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            self.wfile.flush()
            return
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.flush()
        try:
            for chunk in reply["chunks"]:
                if chunk.get("delay"):
                    time.sleep(chunk["delay"])
                data = bytes.fromhex(chunk["hex"]) if "hex" in chunk else chunk.get("text", "").encode()
                for _ in range(chunk.get("repeat", 1)):
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                    self.wfile.flush()
            if reply.get("hang"):
                time.sleep(reply["hang"])
            if reply.get("drop"):
                self.close_connection = True
                return
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--script", required=True)
    ap.add_argument("--log", required=True)
    args = ap.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    server.provider = Provider(args.script, args.log)
    server.serve_forever()


if __name__ == "__main__":
    main()
