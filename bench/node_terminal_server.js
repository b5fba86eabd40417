// A minimal terminal server to measure ours against: each WebSocket
// connection runs `sh -c CMD` (CMD from the query string) on a pseudo-
// terminal, its output goes to the socket as binary frames as it comes, and
// the socket's messages go to the terminal; the socket closes after the
// shell has exited and all its output has been sent.
// Usage: NODE_PATH=<dir with ws and @lydell/node-pty> node node_terminal_server.js PORT
"use strict";
const { WebSocketServer } = require("ws");
const pty = require("@lydell/node-pty");

const port = Number(process.argv[2]);
const wss = new WebSocketServer({ host: "127.0.0.1", port, perMessageDeflate: false });
wss.on("connection", (ws, req) => {
  const cmd = new URL(req.url, "http://localhost").searchParams.get("cmd") || "exec sh";
  const term = pty.spawn("/bin/sh", ["-c", cmd], { name: "xterm-256color", cols: 120, rows: 40, encoding: null });
  // The shell's exit can be reported before the last of its output has
  // been read from the terminal: the socket closes only once the output has
  // stayed quiet for a moment after the exit, so the tail is sent first
  // (ws sends in order, the close frame after every queued message).
  let exited = false;
  let quiet = null;
  const closeWhenQuiet = () => {
    clearTimeout(quiet);
    quiet = setTimeout(() => ws.close(), 200);
  };
  term.onData((data) => {
    ws.send(data);
    if (exited) closeWhenQuiet();
  });
  term.onExit(() => {
    exited = true;
    closeWhenQuiet();
  });
  ws.on("message", (data) => term.write(data));
  ws.on("close", () => {
    clearTimeout(quiet);
    if (!exited) term.kill();
  });
});
wss.on("listening", () => console.log("listening"));
