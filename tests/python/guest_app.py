"""An HTTPS app in the "VM" (aiohttp, served with the test CA's certificate)
that port forwards reach: it echoes what it received, sends large, chunked
and stalling bodies, redirects, refuses with its own 401, and echoes a
WebSocket."""

from __future__ import annotations

import asyncio
import ssl
import threading

from aiohttp import WSMsgType, web


class GuestApp:
    def __init__(self, tls_context: ssl.SSLContext) -> None:
        self.requests: list = []
        self._loop = asyncio.new_event_loop()
        self._started = threading.Event()
        self._tls = tls_context
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        self._started.wait(10)

    def _run(self) -> None:
        asyncio.set_event_loop(self._loop)
        app = web.Application(client_max_size=64 << 20)
        app.router.add_route("*", "/echo", self.echo)
        app.router.add_get("/big", self.big)
        app.router.add_get("/chunked", self.chunked)
        app.router.add_get("/stall", self.stall)
        app.router.add_get("/redirect", self.redirect)
        app.router.add_get("/status/{code}", self.status)
        app.router.add_get("/ws", self.websocket)
        self._runner = web.AppRunner(app)
        self._loop.run_until_complete(self._runner.setup())
        site = web.TCPSite(self._runner, "127.0.0.1", 0, ssl_context=self._tls)
        self._loop.run_until_complete(site.start())
        self.port = site._server.sockets[0].getsockname()[1]
        self._started.set()
        self._loop.run_forever()

    async def echo(self, request: web.Request) -> web.Response:
        body = await request.read()
        self.requests.append({"method": request.method, "path": request.path_qs,
                              "headers": list(request.headers.items()), "size": len(body)})
        return web.json_response(self.requests[-1])

    async def big(self, request: web.Request) -> web.Response:
        return web.Response(body=b"b" * int(request.query.get("n", "1000")))

    async def chunked(self, request: web.Request) -> web.StreamResponse:
        reply = web.StreamResponse()
        reply.enable_chunked_encoding()
        await reply.prepare(request)
        for i in range(5):
            await reply.write(b"piece %d;" % i)
        await reply.write_eof()
        return reply

    async def stall(self, request: web.Request) -> web.StreamResponse:
        reply = web.StreamResponse()
        reply.enable_chunked_encoding()
        await reply.prepare(request)
        await reply.write(b"first")
        await asyncio.sleep(3600)
        return reply

    async def redirect(self, request: web.Request) -> web.Response:
        raise web.HTTPFound("/echo")

    async def status(self, request: web.Request) -> web.Response:
        code = int(request.match_info["code"])
        return web.Response(status=code, text=f"the app says {code}")

    async def websocket(self, request: web.Request) -> web.WebSocketResponse:
        ws = web.WebSocketResponse()
        await ws.prepare(request)
        async for message in ws:
            if message.type == WSMsgType.TEXT:
                await ws.send_str(message.data)
            elif message.type == WSMsgType.BINARY:
                await ws.send_bytes(message.data)
        return ws

    def close(self) -> None:
        async def stop() -> None:
            await self._runner.cleanup()

        asyncio.run_coroutine_threadsafe(stop(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
