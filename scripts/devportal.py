#!/usr/bin/env python3
"""Sets portal_port in a development run's configuration to a port of 127.0.0.1 that
is free now, and says where the web interface will be."""
import json
import os
import socket
import sys

path = sys.argv[1]
doc = {}
if os.path.exists(path):
    with open(path) as f:
        doc = json.load(f)
with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
doc.setdefault("settings", {})["portal_port"] = port
tmp = path + ".tmp"
with open(tmp, "w") as f:
    json.dump(doc, f, indent=2)
    f.write("\n")
os.chmod(tmp, 0o600)
os.replace(tmp, path)
print(f"web interface: http://127.0.0.1:{port}/")
