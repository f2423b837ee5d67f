"""Build an image from a Dockerfile and run a command in it.

The task's Dockerfile is wrapped so the image runs the rozovu daemon, the
image is ensured (built once, reused while the inputs stay the same), and a
sandbox launched from it runs a command.

By default this runs against the local emulator, started in this process, so
it needs no AWS account. Set QUORVEL_USE_AWS=1 to use your AWS configuration;
then QUORVEL_ROZOVU names the daemon binary, QUORVEL_BUCKET the S3 bucket for
the artifact and QUORVEL_BUILD_ROLE the build role.
"""

import os
import sys
import tempfile
from pathlib import Path

TASK_DOCKERFILE = """\
FROM public.ecr.aws/amazonlinux/amazonlinux:2023-minimal
ENV GREETING="hello from the image"
COPY greet.sh /opt/greet.sh
"""


def main() -> int:
    emulator = None
    if not os.environ.get("QUORVEL_USE_AWS"):
        sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
        from fakes.emulator import ARTIFACT_BUCKET, BUILD_ROLE_ARN, Emulator

        emulator = Emulator().start()
        emulator.apply()
        os.environ.setdefault("QUORVEL_BUCKET", ARTIFACT_BUCKET)
        os.environ.setdefault("QUORVEL_BUILD_ROLE", BUILD_ROLE_ARN)

    import quorvel

    try:
        with tempfile.TemporaryDirectory() as context:
            greet = Path(context) / "greet.sh"
            greet.write_text('#!/bin/sh\necho "$GREETING"\n')
            greet.chmod(0o755)
            dockerfile = quorvel.wrap_dockerfile(TASK_DOCKERFILE)
            binary = Path(os.environ["QUORVEL_ROZOVU"]).read_bytes()
            with quorvel.Sandbox(quorvel.Region.parse(os.environ.get("AWS_REGION", "us-east-1"))) as sandbox:
                for attempt in ("first", "second"):
                    ensured = sandbox.ensure_image(
                        name_prefix="greeter",
                        binary=binary,
                        dockerfile=dockerfile,
                        s3_bucket=os.environ["QUORVEL_BUCKET"],
                        build_role_arn=os.environ["QUORVEL_BUILD_ROLE"],
                        context_dir=context,
                    )
                    print(f"{attempt} ensure: {ensured!r}")
                session = sandbox.run()
                result = session.run_to_completion("echo $GREETING", shell=True, inherit_image_env=True)
                print(f"output: {result.stdout.strip()}")
        print("terminated")
        return 0 if result.exit_code == 0 else 1
    finally:
        if emulator is not None:
            emulator.stop()


if __name__ == "__main__":
    sys.exit(main())
