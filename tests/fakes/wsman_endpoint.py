#!/usr/bin/env python3
"""A WS-Management endpoint for the tests: loopback only, one process.

It accepts NTLMv2 under the Negotiate scheme for its accounts, checks the
client's proof and MIC, and on plain HTTP insists on sealed and signed bodies
(refusing anything else, as a stock host does); with --tls it serves HTTPS and
takes plain bodies. It runs the shell protocol (Create, Command, Send,
Receive, Signal, Delete) and answers each PowerShell script from a rules
file: the first rule whose "match" (a regular expression) is found in the
script gives its stdout, stderr, exit code and how many operation time-out
faults come before the output. Every script and every Signal/Delete is
appended to the log file as one JSON line, and so is every login with the
number of the TCP connection it came on (connections are numbered as they
are accepted), so a test sees which requests shared a connection.

  wsman_endpoint.py --port P --user U --password PW [--account U2 PW2]... --rules rules.json --log log.jsonl
                    [--tls CERT KEY]
"""
import argparse
import base64
import itertools
import hashlib
import hmac
import http.server
import json
import os
import re
import socketserver
import ssl
import struct
import sys
import time
import uuid
import xml.etree.ElementTree as ET

# ---- NTLM ----------------------------------------------------------------


def md4(data):
    def f(x, y, z): return (x & y) | (~x & z)
    def g(x, y, z): return (x & y) | (x & z) | (y & z)
    def h(x, y, z): return x ^ y ^ z
    def rotl(x, n): return ((x << n) | (x >> (32 - n))) & 0xFFFFFFFF
    msg = bytearray(data) + b"\x80"
    while len(msg) % 64 != 56:
        msg.append(0)
    msg += struct.pack("<Q", len(data) * 8)
    st = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476]
    for off in range(0, len(msg), 64):
        x = list(struct.unpack("<16I", msg[off:off + 64]))
        a, b, c, d = st
        for i in range(16):
            a, b, c, d = d, rotl((a + f(b, c, d) + x[i]) & 0xFFFFFFFF, [3, 7, 11, 19][i % 4]), b, c
        for i in range(16):
            k = [0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15][i]
            a, b, c, d = d, rotl((a + g(b, c, d) + x[k] + 0x5A827999) & 0xFFFFFFFF, [3, 5, 9, 13][i % 4]), b, c
        for i in range(16):
            k = [0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15][i]
            a, b, c, d = d, rotl((a + h(b, c, d) + x[k] + 0x6ED9EBA1) & 0xFFFFFFFF, [3, 9, 11, 15][i % 4]), b, c
        st = [(s + v) & 0xFFFFFFFF for s, v in zip(st, (a, b, c, d))]
    return struct.pack("<4I", *st)


class RC4:
    def __init__(self, key):
        s = list(range(256))
        j = 0
        for i in range(256):
            j = (j + s[i] + key[i % len(key)]) & 0xFF
            s[i], s[j] = s[j], s[i]
        self.s, self.i, self.j = s, 0, 0

    def apply(self, data):
        out = bytearray()
        s = self.s
        for byte in data:
            self.i = (self.i + 1) & 0xFF
            self.j = (self.j + s[self.i]) & 0xFF
            s[self.i], s[self.j] = s[self.j], s[self.i]
            out.append(byte ^ s[(s[self.i] + s[self.j]) & 0xFF])
        return bytes(out)


def hmac_md5(key, data):
    return hmac.new(key, data, hashlib.md5).digest()


def u16(text):
    return text.encode("utf-16-le")


def key_from(session_key, magic):
    return hashlib.md5(session_key + magic + b"\0").digest()


class Security:
    """Server side of NTLM message security."""

    def __init__(self, session_key):
        self.in_sign = key_from(session_key, b"session key to client-to-server signing key magic constant")
        self.out_sign = key_from(session_key, b"session key to server-to-client signing key magic constant")
        self.in_seal = RC4(key_from(session_key, b"session key to client-to-server sealing key magic constant"))
        self.out_seal = RC4(key_from(session_key, b"session key to server-to-client sealing key magic constant"))
        self.in_seq = self.out_seq = 0

    def unseal(self, sig, data):
        plain = self.in_seal.apply(data)
        seq = struct.pack("<I", self.in_seq)
        self.in_seq += 1
        checksum = self.in_seal.apply(hmac_md5(self.in_sign, seq + plain)[:8])
        if sig != b"\x01\0\0\0" + checksum + seq:
            raise ValueError("bad signature")
        return plain

    def seal(self, plain):
        seq = struct.pack("<I", self.out_seq)
        self.out_seq += 1
        data = self.out_seal.apply(plain)
        checksum = self.out_seal.apply(hmac_md5(self.out_sign, seq + plain)[:8])
        return b"\x01\0\0\0" + checksum + seq, data


def field(msg, at):
    n, _, off = struct.unpack_from("<HHI", msg, at)
    return msg[off:off + n]


def challenge_message(negotiate_flags, server_challenge):
    ts = struct.pack("<Q", int(time.time() * 10000000) + 116444736000000000)
    info = b""
    for aid, value in ((2, u16("FAKE")), (1, u16("WIN")), (7, ts)):
        info += struct.pack("<HH", aid, len(value)) + value
    info += b"\0\0\0\0"
    name = u16("FAKE")
    flags = (negotiate_flags & 0xE2088235) | 0x00800000 | 0x00020000
    head = b"NTLMSSP\0" + struct.pack("<I", 2)
    off = 56
    head += struct.pack("<HHI", len(name), len(name), off)
    head += struct.pack("<I", flags) + server_challenge + b"\0" * 8
    head += struct.pack("<HHI", len(info), len(info), off + len(name))
    head += b"\x0a\x00\x63\x45\x00\x00\x00\x0f"
    return head + name + info


def check_authenticate(auth, negotiate, challenge, server_challenge, user, password):
    """The exported session key when `auth` proves the password, else None."""
    if auth[:8] != b"NTLMSSP\0" or struct.unpack_from("<I", auth, 8)[0] != 3:
        return None
    nt = field(auth, 20)
    domain = field(auth, 28).decode("utf-16-le")
    name = field(auth, 36).decode("utf-16-le")
    enc_key = field(auth, 52)
    if name.lower() != user.lower() or len(nt) < 48:
        return None
    response_key = hmac_md5(md4(u16(password)), u16(name.upper() + domain))
    proof = hmac_md5(response_key, server_challenge + nt[16:])
    if not hmac.compare_digest(proof, nt[:16]):
        return None
    base = hmac_md5(response_key, proof)
    exported = RC4(base).apply(enc_key)
    mic = auth[72:88]
    zeroed = auth[:72] + b"\0" * 16 + auth[88:]
    if not hmac.compare_digest(hmac_md5(exported, negotiate + challenge + zeroed), mic):
        return None
    return exported


# ---- WS-Management -----------------------------------------------------------

NS = {
    "s": "http://www.w3.org/2003/05/soap-envelope",
    "a": "http://schemas.xmlsoap.org/ws/2004/08/addressing",
    "w": "http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd",
    "rsp": "http://schemas.microsoft.com/wbem/wsman/1/windows/shell",
}
SHELL = "http://schemas.microsoft.com/wbem/wsman/1/windows/shell"
TRANSFER = "http://schemas.xmlsoap.org/ws/2004/09/transfer"


def envelope(action, body):
    return (f'<s:Envelope xmlns:s="{NS["s"]}" xmlns:a="{NS["a"]}" xmlns:w="{NS["w"]}" xmlns:rsp="{NS["rsp"]}">'
            f'<s:Header><a:Action>{action}</a:Action><a:MessageID>uuid:{uuid.uuid4()}</a:MessageID></s:Header>'
            f'<s:Body>{body}</s:Body></s:Envelope>').encode()


def fault(subcode, code, text):
    return envelope("http://schemas.dmtf.org/wbem/wsman/1/wsman/fault",
                    f'<s:Fault><s:Code><s:Value>s:Receiver</s:Value><s:Subcode><s:Value>w:{subcode}</s:Value>'
                    f'</s:Subcode></s:Code><s:Reason><s:Text xml:lang="">{text}</s:Text></s:Reason>'
                    f'<s:Detail><f:WSManFault xmlns:f="http://schemas.microsoft.com/wbem/wsman/1/wsmanfault" '
                    f'Code="{code}" Machine="WIN"><f:Message>{text}</f:Message></f:WSManFault></s:Detail>'
                    f'</s:Fault>')


class State:
    def __init__(self, args):
        self.args = args
        self.shells = {}  # shell id -> {command id -> command state}

    def log(self, entry):
        with open(self.args.log, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def rule_for(self, script):
        try:
            with open(self.args.rules) as f:
                rules = json.load(f)
        except FileNotFoundError:
            rules = []
        for r in rules:
            if re.search(r["match"], script, re.S):
                return r
        return {}


def handle_soap(state, soap):
    root = ET.fromstring(soap)
    action = root.findtext("s:Header/a:Action", namespaces=NS) or ""
    if root.findtext("s:Header/w:MaxEnvelopeSize", namespaces=NS) is None:
        raise ValueError("no MaxEnvelopeSize")
    shell_id = root.findtext("s:Header/w:SelectorSet/w:Selector", namespaces=NS)
    body = root.find("s:Body", NS)
    if action == TRANSFER + "/Create":
        options = {o.get("Name"): o.text for o in root.iterfind("s:Header/w:OptionSet/w:Option", NS)}
        sid = str(uuid.uuid4()).upper()
        state.shells[sid] = {"options": options, "commands": {}}
        return envelope(TRANSFER + "/CreateResponse",
                        f'<rsp:Shell><rsp:ShellId>{sid}</rsp:ShellId></rsp:Shell>')
    shell = state.shells.get(shell_id)
    if shell is None:
        return fault("InvalidSelectors", "2150858843", "The request for the Windows Remote Shell with ShellId failed")
    if action == SHELL + "/Command":
        cmd = body.find("rsp:CommandLine", NS)
        exe, arguments = cmd.findtext("rsp:Command", namespaces=NS), cmd.findtext("rsp:Arguments", namespaces=NS)
        m = re.search(r"-EncodedCommand (\S+)", arguments or "")
        if exe != "powershell.exe" or not m:
            raise ValueError("not a powershell command")
        boot = base64.b64decode(m.group(1)).decode("utf-16-le")
        if "[Console]::In.ReadToEnd()" not in boot:
            raise ValueError("bootstrap does not read stdin")
        cid = str(uuid.uuid4()).upper()
        shell["commands"][cid] = {"stdin": b"", "rule": None, "timeouts": 0}
        return envelope(SHELL + "/CommandResponse", f"<rsp:CommandResponse><rsp:CommandId>{cid}</rsp:CommandId></rsp:CommandResponse>")
    if action == SHELL + "/Send":
        stream = body.find("rsp:Send/rsp:Stream", NS)
        c = shell["commands"][stream.get("CommandId")]
        c["stdin"] += base64.b64decode(stream.text or "")
        if stream.get("End") == "true":
            script = base64.b64decode(c["stdin"].strip()).decode("utf-8")
            c["rule"] = state.rule_for(script)
            state.log({"script": script, "codepage": shell["options"].get("WINRS_CODEPAGE")})
        return envelope(SHELL + "/SendResponse", "<rsp:SendResponse/>")
    if action == SHELL + "/Receive":
        cid = body.find("rsp:Receive/rsp:DesiredStream", NS).get("CommandId")
        c = shell["commands"][cid]
        r = c["rule"]
        if r is None:
            raise ValueError("Receive before the end of stdin")
        if c["timeouts"] < r.get("timeouts", 0):
            c["timeouts"] += 1
            time.sleep(r.get("timeout_delay", 0.05))
            return fault("TimedOut", "2150858793",
                         "The WS-Management service cannot complete the operation within the time specified in OperationTimeout.")
        out = r.get("stdout", "").encode() if "stdout_b64" not in r else base64.b64decode(r["stdout_b64"])
        err = r.get("stderr", "").encode()
        streams = ""
        for name, data in (("stdout", out), ("stderr", err)):
            # Output arrives in pieces, as a host sends it.
            for at in range(0, len(data), 3000):
                streams += f'<rsp:Stream Name="{name}" CommandId="{cid}">{base64.b64encode(data[at:at + 3000]).decode()}</rsp:Stream>'
            streams += f'<rsp:Stream Name="{name}" CommandId="{cid}" End="true"></rsp:Stream>'
        done = (f'<rsp:CommandState CommandId="{cid}" State="{SHELL}/CommandState/Done">'
                f'<rsp:ExitCode>{r.get("exit", 0)}</rsp:ExitCode></rsp:CommandState>')
        return envelope(SHELL + "/ReceiveResponse", f"<rsp:ReceiveResponse>{streams}{done}</rsp:ReceiveResponse>")
    if action == SHELL + "/Signal":
        state.log({"signal": body.find("rsp:Signal", NS).get("CommandId")})
        return envelope(SHELL + "/SignalResponse", "<rsp:SignalResponse/>")
    if action == TRANSFER + "/Delete":
        state.shells.pop(shell_id, None)
        state.log({"delete": shell_id})
        return envelope(TRANSFER + "/DeleteResponse", "")
    raise ValueError("unknown action " + action)


BOUNDARY = b"--Encrypted Boundary"


def unwrap(body):
    m = re.search(rb"Length=(\d+)\r\n", body)
    at = body.index(b"application/octet-stream\r\n") + len(b"application/octet-stream\r\n")
    sig_len = struct.unpack_from("<I", body, at)[0]
    sig = body[at + 4:at + 4 + sig_len]
    data = body[at + 4 + sig_len:at + 4 + sig_len + int(m.group(1))]
    if body[at + 4 + sig_len + int(m.group(1)):] != BOUNDARY + b"--\r\n":
        raise ValueError("bad multipart end")
    return sig, data


def wrap(sec, plain):
    sig, data = sec.seal(plain)
    return (BOUNDARY + b"\r\n\tContent-Type: application/HTTP-SPNEGO-session-encrypted\r\n"
            b"\tOriginalContent: type=application/soap+xml;charset=UTF-8;Length=" + str(len(plain)).encode() +
            b"\r\n" + BOUNDARY + b"\r\n\tContent-Type: application/octet-stream\r\n" +
            struct.pack("<I", len(sig)) + sig + data + BOUNDARY + b"--\r\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None
    connections = itertools.count(1)

    def setup(self):
        super().setup()
        self.connection_number = next(self.connections)

    def log_message(self, *a):
        pass

    def reply(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        args = self.state.args
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path != "/wsman":
            return self.reply(404)
        auth = self.headers.get("Authorization", "")
        sec = getattr(self, "sec", None)
        if auth.startswith("Negotiate "):
            token = base64.b64decode(auth[10:])
            kind = struct.unpack_from("<I", token, 8)[0]
            if kind == 1:
                self.negotiate = token
                self.server_challenge = os.urandom(8)
                self.challenge = challenge_message(struct.unpack_from("<I", token, 12)[0], self.server_challenge)
                return self.reply(401, headers=[("WWW-Authenticate", "Negotiate " + base64.b64encode(self.challenge).decode())])
            key = None
            for user, password in [(args.user, args.password)] + (args.account or []):
                key = check_authenticate(token, getattr(self, "negotiate", b""), getattr(self, "challenge", b""),
                                         getattr(self, "server_challenge", b""), user, password)
                if key is not None:
                    break
            if key is None:
                self.state.log({"auth": "refused"})
                self.close_connection = True
                return self.reply(401)
            self.state.log({"login": user, "connection": self.connection_number})
            sec = self.sec = Security(key)
        elif auth:
            return self.reply(401, headers=[("WWW-Authenticate", "Negotiate"), ("WWW-Authenticate", "Kerberos")])
        if sec is None:
            return self.reply(401, headers=[("WWW-Authenticate", "Negotiate"), ("WWW-Authenticate", "Kerberos")])
        ctype = self.headers.get("Content-Type", "")
        try:
            if args.tls:
                soap = body
            else:
                if not ctype.startswith('multipart/encrypted;protocol="application/HTTP-SPNEGO-session-encrypted"'):
                    self.state.log({"refused": "unencrypted"})
                    return self.reply(400)
                sig, data = unwrap(body)
                soap = sec.unseal(sig, data)
            answer = handle_soap(self.state, soap)
        except Exception as e:  # what a strict host would refuse
            self.state.log({"error": repr(e)})
            return self.reply(400, str(e).encode())
        code = 500 if b"<s:Fault>" in answer else 200
        if args.tls:
            return self.reply(code, answer, [("Content-Type", "application/soap+xml;charset=UTF-8")])
        return self.reply(code, wrap(sec, answer), [
            ("Content-Type", 'multipart/encrypted;protocol="application/HTTP-SPNEGO-session-encrypted";boundary="Encrypted Boundary"')])


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--account", nargs=2, action="append", metavar=("USER", "PASSWORD"))
    p.add_argument("--rules", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    args = p.parse_args()
    Handler.state = State(args)
    httpd = Server(("127.0.0.1", args.port), Handler)
    if args.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(*args.tls)
        httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    httpd.serve_forever()


if __name__ == "__main__":
    main()
