"""quorvel in one page: launch a VM, run a command with its output streamed,
print the result, terminate.

By default this runs against the local emulator, started in this process, so
it needs no AWS account. Set QUORVEL_USE_AWS=1 to use your AWS configuration
(region, credentials, and an image named by QUORVEL_IMAGE).
"""

import os
import sys
from pathlib import Path


def main() -> int:
    emulator = None
    if not os.environ.get("QUORVEL_USE_AWS"):
        sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
        from fakes.emulator import DEFAULT_IMAGE, Emulator

        emulator = Emulator().start()
        emulator.apply()
        os.environ.setdefault("QUORVEL_IMAGE", DEFAULT_IMAGE)

    import quorvel

    try:
        report = quorvel.preflight()
        print(f"preflight: ok={report.ok} region={report.region}")
        with quorvel.Sandbox(quorvel.Region.parse(os.environ.get("AWS_REGION", "us-east-1"))) as sandbox:
            session = sandbox.run(image_identifier=os.environ["QUORVEL_IMAGE"])
            print(f"launched {sandbox!r}")

            def show(chunk: quorvel.OutputChunk) -> None:
                sys.stdout.write(f"[{chunk.stream}] {bytes(chunk.data).decode(errors='replace')}")

            result = session.run_to_completion(
                "echo hello from $(pwd); echo to stderr >&2; exit 3", shell=True, on_output=show
            )
            print(result)
        print("terminated")
        return 0 if result.exit_code == 3 else 1
    finally:
        if emulator is not None:
            emulator.stop()


if __name__ == "__main__":
    sys.exit(main())
