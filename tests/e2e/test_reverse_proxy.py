"""The README's nginx example, run as written in front of a real server: TLS
ends at nginx, a page of the proxied origin may act on a port other than
443, its WebSockets upgrade through the proxy, and a sync peer's token
header reaches the server. Only the addresses, the port and the
certificate's paths are put in; the rest is the README's text."""
import re
import shutil
import ssl
import subprocess
import time
from pathlib import Path

import pytest
import requests
import urllib3
import websocket

from peers import start_peer

README = Path(__file__).resolve().parents[2] / "README.md"
NAME = "ops.example.com"


def readme_nginx_config():
    text = README.read_text()
    heading = re.search(r"^## Behind a reverse proxy$", text, re.MULTILINE)
    assert heading, "README has no reverse-proxy section"
    block = re.compile(r"^```nginx\n(.*?)^```$", re.MULTILINE | re.DOTALL).search(text, heading.end())
    assert block, "no nginx block in the reverse-proxy section"
    return block.group(1)


def put_in(config, replacements):
    for old, new in replacements.items():
        assert old in config, f"the README's example no longer has {old!r}"
        config = config.replace(old, new)
    return config


@pytest.fixture
def proxy(make_server, tmp_path):
    """(server, https port) with the README's nginx in front of the server."""
    if not shutil.which("nginx"):
        pytest.skip("nginx is not installed (scripts/setup test installs it)")
    server = make_server(env={"PELORIX_ALLOWED_HOSTS": NAME})
    cert, key = tmp_path / "fullchain.pem", tmp_path / "privkey.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", str(key), "-out", str(cert), "-days", "1", "-subj", f"/CN={NAME}"],
                   check=True, capture_output=True)

    def launch(port):
        site = put_in(readme_nginx_config(), {
            "listen 443 ssl;": f"listen 127.0.0.1:{port} ssl;",
            "http://127.0.0.1:8080": f"http://127.0.0.1:{server.port}",
            "/etc/ssl/pelorix/fullchain.pem": str(cert),
            "/etc/ssl/pelorix/privkey.pem": str(key),
        })
        temp = "\n".join(f"    {kind}_temp_path {tmp_path}/{kind};" for kind in
                         ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        (tmp_path / "nginx.conf").write_text(
            f"daemon off;\nuser root;\nworker_processes 1;\npid {tmp_path}/nginx.pid;\n"
            f"error_log {tmp_path}/error.log;\nevents {{ worker_connections 64; }}\n"
            f"http {{\n    access_log {tmp_path}/access.log;\n{temp}\n{site}\n}}\n")
        checked = subprocess.run(["nginx", "-t", "-q", "-p", str(tmp_path), "-e", str(tmp_path / "error.log"),
                                  "-c", str(tmp_path / "nginx.conf")], capture_output=True, text=True)
        assert checked.returncode == 0, checked.stderr + (tmp_path / "error.log").read_text()
        return subprocess.Popen(["nginx", "-p", str(tmp_path), "-e", str(tmp_path / "error.log"),
                                 "-c", str(tmp_path / "nginx.conf")], stderr=subprocess.DEVNULL)

    port, nginx = start_peer(launch, "nginx")
    yield server, port
    nginx.terminate()
    nginx.wait(timeout=10)


def test_the_readme_nginx_example_serves_pages_sockets_and_sync_peers(proxy):
    server, port = proxy
    urllib3.disable_warnings(urllib3.exceptions.InsecureRequestWarning)
    base, authority = f"https://127.0.0.1:{port}", f"{NAME}:{port}"

    def rpc(origin):
        return requests.post(base + "/rpc", json={"cmd": "app_platform"}, verify=False, timeout=30,
                             headers={"Host": authority, "Origin": origin})

    # The page's own origin, with its port, may act; another page may not.
    mine = rpc(f"https://{authority}")
    assert mine.status_code == 200 and mine.json() == {"data": "linux", "ok": True}, mine.text
    assert rpc("https://elsewhere.example").status_code == 403

    ws = websocket.create_connection(f"wss://127.0.0.1:{port}/ws/events", sslopt={"cert_reqs": ssl.CERT_NONE},
                                     host=authority, origin=f"https://{authority}", timeout=30)
    try:
        deadline = time.time() + 10
        while server.healthz()["eventSubscribers"] != 1:
            assert time.time() < deadline, "the socket never reached the server"
            time.sleep(0.05)
    finally:
        ws.close()

    token = server.call("sync_token")
    synced = requests.post(base + "/sync/rpc", json={"cmd": "app_platform"}, verify=False, timeout=30,
                           headers={"Host": authority, "X-Pelorix-Sync-Token": token})
    assert synced.status_code == 200 and synced.json()["data"] == "linux", synced.text
