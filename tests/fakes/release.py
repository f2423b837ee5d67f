"""A fake code host for daemon releases, over TLS on 127.0.0.1.

Two servers, as on the real host: the code host itself serves the release
download URLs (``/{owner}/{repo}/releases/download/{tag}/{name}``), each
answered with a 302 to the second origin that holds the bytes
(``/objects/{tag}/{name}``), and the REST API under ``/api/``
(``/api/repos/{owner}/{repo}/attestations/sha256:{digest}``). Point the
library at it with ``QUORVEL_CODE_HOST_URL`` (`web_url`) and
``QUORVEL_CODE_HOST_API_URL`` (`api_url`), and ``SSL_CERT_FILE`` at the
test CA.

Operations, for scripts and recordings: "ReleaseFile" and "Attestations" on
the code host, "ObjectDownload" on the object origin. Every reply can be
scripted per operation (a status such as 404, 401, 403, 429 or 503, no
answer, a declared length over the cap, a cut or slow body, non-JSON, an
empty list, entries without a bundle); see `FakeServer.script`.
"""

from __future__ import annotations

import re
import threading
from typing import Optional

from .server import FakeServer, RecordedRequest, Reply

REPOSITORY = "quorvel/quorvel"
_RELEASE = re.compile(r"^/([^/]+/[^/]+)/releases/download/([^/]+)/([^/]+)$")
_ATTESTATIONS = re.compile(r"^/api/repos/([^/]+/[^/]+)/attestations/sha256:([0-9a-f]{64})$")
_OBJECT = re.compile(r"^/objects/([^/]+)/([^/]+)$")


class ReleaseStore:
    """Release files by (tag, name) and attestation bundles by digest."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.files: dict = {}
        self.bundles: dict = {}

    def publish(self, tag: str, files: dict) -> None:
        with self.lock:
            for name, data in files.items():
                self.files[(tag, name)] = data if isinstance(data, bytes) else data.encode()

    def attest(self, digest: str, bundles: list) -> None:
        """Bundles (JSON texts) the attestations API lists for the digest."""
        with self.lock:
            self.bundles[digest] = list(bundles)

    def clear(self) -> None:
        with self.lock:
            self.files.clear()
            self.bundles.clear()


class ObjectOrigin(FakeServer):
    name = "release-objects"
    default_content_type = "application/octet-stream"

    def __init__(self, store: ReleaseStore, **kwargs) -> None:
        super().__init__(None, **kwargs)
        self.releases = store

    def operations(self) -> list:
        return ["ObjectDownload"]

    def route(self, request: RecordedRequest) -> tuple:
        m = _OBJECT.match(request.path)
        if request.method != "GET" or not m:
            return None, {}
        return "ObjectDownload", {"tag": m.group(1), "name": m.group(2)}

    def handle(self, request: RecordedRequest) -> Reply:
        with self.releases.lock:
            data = self.releases.files.get((request.path_params["tag"], request.path_params["name"]))
        if data is None:
            return Reply(404, b"Not Found", content_type="text/plain")
        return Reply(200, data, content_type="application/octet-stream")


class CodeHost(FakeServer):
    name = "code-host"

    def __init__(self, store: ReleaseStore, objects: ObjectOrigin, **kwargs) -> None:
        super().__init__(None, **kwargs)
        self.releases = store
        self.objects = objects

    @property
    def web_url(self) -> str:
        return self.url + "/"

    @property
    def api_url(self) -> str:
        return self.url + "/api/"

    def operations(self) -> list:
        return ["ReleaseFile", "Attestations"]

    def route(self, request: RecordedRequest) -> tuple:
        if request.method != "GET":
            return None, {}
        m = _RELEASE.match(request.path)
        if m:
            return "ReleaseFile", {"repo": m.group(1), "tag": m.group(2), "name": m.group(3)}
        m = _ATTESTATIONS.match(request.path)
        if m:
            return "Attestations", {"repo": m.group(1), "digest": m.group(2)}
        return None, {}

    def handle(self, request: RecordedRequest) -> Reply:
        p = request.path_params
        if p["repo"] != REPOSITORY:
            return Reply(404, {"message": "Not Found"})
        if request.operation == "ReleaseFile":
            with self.releases.lock:
                present = (p["tag"], p["name"]) in self.releases.files
            if not present:
                return Reply(404, b"Not Found", content_type="text/plain")
            location = f"{self.objects.url}/objects/{p['tag']}/{p['name']}"
            return Reply(302, b"", headers={"Location": location})
        with self.releases.lock:
            bundles = self.releases.bundles.get(p["digest"])
        if bundles is None:
            return Reply(404, {"message": "Not Found"})
        body = '{"attestations":[' + ",".join('{"bundle":' + b + ',"repository_id":1}' for b in bundles) + "]}"
        return Reply(200, body, content_type="application/json")


class FakeRelease:
    """The code host and its object origin, started and stopped together."""

    def __init__(self, tls_context) -> None:
        self.store = ReleaseStore()
        self.objects = ObjectOrigin(self.store, tls_context=tls_context)
        self.host = CodeHost(self.store, self.objects, tls_context=tls_context)

    def __enter__(self) -> "FakeRelease":
        self.objects.start()
        self.host.start()
        return self

    def __exit__(self, *exc) -> None:
        self.host.stop()
        self.objects.stop()

    def reset(self) -> None:
        self.host.reset()
        self.objects.reset()
        self.store.clear()

    def env(self) -> dict:
        return {"QUORVEL_CODE_HOST_URL": self.host.web_url, "QUORVEL_CODE_HOST_API_URL": self.host.api_url}

    def errors(self) -> list:
        return self.host.errors + self.objects.errors
