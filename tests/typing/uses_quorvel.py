"""A program using quorvel as users do, checked with `mypy --strict` against
the stub. The lines marked `# error: [code]` are deliberate mistakes the
checker must report, with that code; no other line may be reported."""

from __future__ import annotations

import asyncio
import os

import quorvel


def on_output(chunk: quorvel.OutputChunk) -> None:
    print(chunk.stream, bytes(chunk.data).decode(errors="replace"))


def blocking(region: quorvel.Region) -> int:
    with quorvel.Sandbox(region) as sandbox:
        session: quorvel.Session = sandbox.run(image_identifier=os.environ["QUORVEL_IMAGE"])
        result = session.run_to_completion("echo hi", shell=True, on_output=on_output)
        for event in session.run(["ls", "-l"]).stream():
            if isinstance(event, quorvel.Exit):
                print(event.exit_code)
        with session.tunnel(8080, verify_identity=sandbox.tunnel_identity) as tunnel:
            print(tunnel.local_address)
        report: quorvel.TeardownReport = sandbox.terminate()
        print(report)
        code: int | None = result.exit_code
        return code if code is not None else -1


async def awaiting(region: quorvel.Region) -> str:
    plane = await quorvel.ControlPlane.create_async(region)
    vm: quorvel.Zarizov = await plane.get_async("zarizov-1")
    summaries = await asyncio.gather(plane.list_async(), plane.list_images_async())
    print(len(summaries[0]), len(summaries[1]))
    async with quorvel.Sandbox(region) as sandbox:
        session = await sandbox.run_async(image_identifier="img")
        async for item in session.run("true").stream():
            print(item.kind)
    return vm.state


def failures() -> str | None:
    try:
        quorvel.preflight()
    except quorvel.ZarizovError as err:
        retry: bool = err.retryable
        print(err.code, err.kind, retry)
        return err.wire_kind
    return None


def mistakes(region: quorvel.Region, session: quorvel.Session, result: quorvel.ExecResult) -> None:
    name: int = region.name  # error: [assignment]
    quorvel.Sandbox("us-east-1")  # error: [arg-type]
    print(result.exit_code + 1)  # error: [operator]
    session.run_to_completion("true", timeout_sec="soon")  # error: [arg-type]
    session.tunel(8080)  # error: [attr-defined]
    waiting: quorvel.ExecResult = session.run_sync_async("true")  # error: [assignment]
    print(region < quorvel.Region.us_east_2())  # error: [operator]
    for event in session.run("true").stream():
        print(event.data)  # error: [union-attr]
    print(name)
