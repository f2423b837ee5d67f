#!/usr/bin/python3
"""The fake ``claude`` and ``codex`` CLIs of an agent VM (one script, named
by how it is called).

Each run appends what it saw to /tmp/agent-cli.jsonl (argv, uid, gid, cwd,
environment), then follows the script in /etc/agent-cli.json: ``lines`` to
write (each {"text", "stream": "stdout"|"stderr", "delay": seconds}), an
optional ``background`` child that sleeps that many seconds, ``sleep``
seconds, and ``exit_code``. ``codex`` first reads ~/.codex/config.toml and
calls its provider's ``base_url`` + "/responses" with the ``env_key``
variable as bearer (unless ``call_bedrock`` is false), printing the status;
a refused call exits 1.
"""

import json
import os
import ssl
import subprocess
import sys
import time
import urllib.error
import urllib.request


def record() -> None:
    entry = {
        "argv": [os.path.basename(sys.argv[0])] + sys.argv[1:],
        "uid": os.getuid(),
        "gid": os.getgid(),
        "euid": os.geteuid(),
        "groups": os.getgroups(),
        "cwd": os.getcwd(),
        "env": dict(os.environ),
        "pid": os.getpid(),
    }
    with open("/tmp/agent-cli.jsonl", "a", encoding="utf-8") as out:
        out.write(json.dumps(entry) + "\n")


def call_provider() -> int:
    import tomllib

    with open(os.path.join(os.environ["HOME"], ".codex", "config.toml"), "rb") as f:
        config = tomllib.load(f)
    provider = config["model_providers"][config["model_provider"]]
    token = os.environ.get(provider["env_key"], "")
    request = urllib.request.Request(
        provider["base_url"] + "/responses",
        data=json.dumps({"model": config["model"], "input": sys.argv[-1]}).encode(),
        headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"},
        method="POST",
    )
    context = ssl.create_default_context(cafile=os.environ.get("SSL_CERT_FILE"))
    try:
        with urllib.request.urlopen(request, context=context, timeout=10) as reply:
            status, body = reply.status, reply.read().decode()
    except urllib.error.HTTPError as err:
        status, body = err.code, err.read().decode()
    print(f"bedrock {status} {body}", flush=True)
    return status


def main() -> int:
    record()
    try:
        with open("/etc/agent-cli.json", encoding="utf-8") as f:
            script = json.load(f)
    except FileNotFoundError:
        script = {}
    if os.path.basename(sys.argv[0]) == "codex" and script.get("call_bedrock", True):
        if call_provider() != 200:
            return 1
    for line in script.get("lines", []):
        time.sleep(line.get("delay", 0))
        stream = sys.stderr if line.get("stream") == "stderr" else sys.stdout
        stream.write(line["text"])
        stream.flush()
    if script.get("background"):
        subprocess.Popen(["sleep", str(script["background"])])
    time.sleep(script.get("sleep", 0))
    return int(script.get("exit_code", 0))


if __name__ == "__main__":
    sys.exit(main())
