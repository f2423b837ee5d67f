// Every local guard of an image build, in one table with its exact text.
#include "domain/image/build_request_checks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quorvel::image {
namespace {

using control::ImageBuildRequest;

// Builds the smallest daemon image the architecture guard accepts: 64 zero bytes, the size of an
// ELF64 header, with only the magic, the byte-order byte and the machine field filled in.
// Everything else stays zero, so rows that need a wrong daemon only have to change one byte of it.
std::string aarch64_elf() {
  std::string b(64, '\0');
  // The literal is split because a hex escape takes as many hex digits as follow it: written as
  // one piece, the E of ELF would be read as part of the escape.
  b.replace(0, 4, "\x7F" "ELF");
  // Byte 5 of an ELF header gives the byte order, and 1 means little-endian, so the machine field
  // at bytes 18 and 19 is read low byte first.
  b[5] = 1;
  // With byte 19 left at zero the machine field reads 0x00B7, which is aarch64. The x86-64 row
  // overwrites this same byte with 0x3E.
  b[18] = '\xB7';
  return b;
}

// Taken from the base image itself rather than spelled out, so the FROM rows and from_mismatch
// follow when the reference changes. It must stay above kGood, since namespace-scope constants in
// one source file are initialised from top to bottom.
const std::string kRef = control::BaseImage::al2023_1().docker_ref;
// A Dockerfile that passes every guard on port 9000. It sets no ROZOVU_PORT, which the port rows
// rely on, and it ends in a newline so that a row can append one more instruction as a line of its
// own.
const std::string kGood = "FROM " + kRef + "\nENTRYPOINT []\nCMD [\"/rozovu\"]\n";

// The starting point of every row: a request with no fault, so that a refusal can only come from
// the row's own change. It sets no Dockerfile, project, tags or log names, and the role carries
// the twelve-digit account id its pattern demands.
ImageBuildRequest valid() {
  const std::string elf = aarch64_elf();
  // The copy from char to std::uint8_t keeps the bit pattern, so the machine byte arrives as 0xB7
  // even where char is signed and holds it as a negative number.
  ImageBuildRequest r("img-1", std::vector<std::uint8_t>(elf.begin(), elf.end()), "s3://b/img-1/artifact.zip",
                      "arn:aws:iam::123456789012:role/build");
  return r;
}

using Change = std::function<void(ImageBuildRequest&)>;
// Makes a change that only replaces the Dockerfile. The text is captured by value because the
// returned function runs later, in the table loop, when the argument is long gone.
Change dockerfile(std::string text) {
  return [text](ImageBuildRequest& r) { r.dockerfile = text; };
}

// Ends the part of a message that quotes a limit or pattern of the service. Constants built from
// it, such as kTagKeyChars, must be declared below it.
const std::string kDate = "(service model 2025-09-09)";

// `set` is the port found in the Dockerfile and `sent` the one handed to the check; swapping them
// would reverse the advice. For 8080 in the Dockerfile and 9000 sent, the text says the daemon
// listens on 8080 and tells the reader to set 9000.
std::string port_mismatch(const std::string& set, const std::string& sent) {
  return "the Dockerfile sets ENV ROZOVU_PORT=" + set + " but this client sends hooks.port=" + sent +
         ". These must agree: the platform calls the build-time ready/validate hooks on the port in the create call, "
         "and a daemon listening on " + set +
         " answers none of them \u2014 the docker build succeeds, the daemon logs that it is listening, and the image "
         "still fails with CREATE_FAILED naming no port. Set ENV ROZOVU_PORT=" + sent +
         " in the Dockerfile, or build it with default_dockerfile, which derives the value from the same port.";
}
// Expected when the Dockerfile gives no usable port and the client sends something other than
// 9000. The 9000 in the text is fixed because it is the daemon's own default; a client that sends
// 9000 already agrees with it, so the same Dockerfile is then accepted.
std::string port_missing(const std::string& sent) {
  return "this client sends hooks.port=" + sent +
         " but the Dockerfile sets no usable ROZOVU_PORT, so the daemon will listen on its own default of 9000. These "
         "must agree: the platform calls the build-time ready/validate hooks on the port in the create call, and a "
         "daemon listening on 9000 answers none of them \u2014 the docker build succeeds, the daemon logs that it is "
         "listening, and the image still fails with CREATE_FAILED naming no port. Add ENV ROZOVU_PORT=" + sent +
         " to the Dockerfile, or build it with default_dockerfile, which derives the value from the same port.";
}
// `value` is the instruction's argument with the blanks around it trimmed: the row that writes two
// spaces before `/bin/sh -c run` and one after expects neither in the message.
std::string entrypoint(const std::string& value) {
  return "the Dockerfile sets ENTRYPOINT " + value +
         ", which makes any CMD its arguments rather than the container's process \u2014 so the daemon this client "
         "uploads never starts. The build succeeds anyway: the ready/validate hooks just go unanswered and the image "
         "fails as CREATE_FAILED, or the launch dies as a run-hook timeout, and neither symptom names ENTRYPOINT. Set "
         "`ENTRYPOINT []` alongside `CMD [\"/rozovu\"]`, or build with default_dockerfile, which sets both.";
}
// A constant rather than a function, since the message quotes nothing from the Dockerfile. Three
// rows share it: no CMD at all, an exec form holding only blanks, and a good CMD followed by an
// empty one, where the later line is the one that counts.
const std::string kNoCmd =
    "the Dockerfile has no CMD, so the container runs the base image's default process and the daemon this client "
    "uploads never starts. The build succeeds anyway: the ready/validate hooks just go unanswered and the image fails "
    "as CREATE_FAILED, or the launch dies as a run-hook timeout, and neither symptom names CMD. Add `ENTRYPOINT []` "
    "and `CMD [\"/rozovu\"]`, or build with default_dockerfile, which sets both.";
// `reference` is the image as the FROM names it, without flags but with any digest:
// `--platform=linux/arm64 alpine` is reported as `alpine`, while a 63-digit digest is quoted in
// full.
std::string from_mismatch(const std::string& reference) {
  return "the Dockerfile's FROM is \"" + reference + "\" but base image \"al2023-1\" pairs with \"" + kRef +
         "\". These must agree: baseImageArn and the FROM select the same base, and a mismatch builds against a base "
         "none of the measured platform behaviour applies to. Use default_dockerfile with this base, or pass a "
         "BaseImage whose docker_ref matches.";
}
// Starts with a space because it follows the quoted key. Four backslashes in this source are two
// in the message, so the pattern is expected in its escaped form, just as a newline in a key is
// expected as a backslash and an n.
const std::string kTagKeyChars =
    " has a character outside the TagKey pattern \"([\\\\p{L}\\\\p{Z}\\\\p{N}_.:/=+\\\\-@]*)\" " + kDate +
    ". Letters, digits, separators, and `_ . : / = + - @` \u2014 spaces and non-Latin scripts are fine, commas and "
    "`#` and `%` are not, and neither is a newline (it is a control character, not a separator).";

// One row: a single change to a valid request and the whole message it must produce. The port
// comes last so that rows which do not care about it can leave it out.
struct Case {
  const char* name;
  Change change;
  std::string refusal;  // "" when accepted
  // The port the client claims to send, passed to the check beside the request. The default equals
  // the daemon's own, so a Dockerfile without ROZOVU_PORT passes unless the row picks another
  // port, as the 8080 rows do.
  std::uint16_t port = 9000;
};

// Compares complete messages, not fragments, so a change of wording in a guard fails here until
// the row is changed with it. Boundary rows show which side of a limit is accepted.
TEST(BuildRequestChecks, Table) {
  // Upper-case digits, so the accepted row also shows that a digest need not be lower-case.
  // Dropping one character with substr(1) gives the 63-digit digest that no longer counts as a
  // pin.
  const std::string hex64(64, 'A');
  // Several limits are held from both sides: names of 64 and 65 characters, digests of 64 and 63
  // digits, log streams of 495 and 496. Tag sizes are tried only just above their ceilings, at 129
  // and 257. ROZOVU_PORT=70000 lies above 65535, the highest port, so it counts as not set and the
  // default of 9000 applies, which is why that row is accepted.
  const Case cases[] = {
      {"a valid request", [](ImageBuildRequest&) {}, ""},
      {"a valid own Dockerfile", dockerfile(kGood), ""},
      {"64-character name", [](ImageBuildRequest& r) { r.name = std::string(64, 'n'); }, ""},
      {"empty name", [](ImageBuildRequest& r) { r.name = ""; },
       "the image name is empty, but ImageName requires at least 1 character " + kDate + "."},
      {"65-character name", [](ImageBuildRequest& r) { r.name = std::string(65, 'n'); },
       "the image name is 65 characters, over the ImageName ceiling of 64 " + kDate +
           ". Rejected here rather than by AWS, because the create call happens *after* the artifact upload \u2014 so "
           "the service's answer costs you the upload first."},
      {"a dot in the name", [](ImageBuildRequest& r) { r.name = "my.image"; },
       "the image name \"my.image\" does not match the ImageName pattern \"[a-zA-Z0-9-_]+\" " + kDate +
           ". Letters, digits, hyphen, and underscore only \u2014 no dots and no slashes, which are the two separators "
           "a namespaced name reaches for first."},
      {"inherit_workdir with nothing to inherit", [](ImageBuildRequest& r) { r.inherit_workdir = true; },
       "inherit_workdir was requested but base image \"al2023-1\" declares no WorkingDir and the Dockerfile sets "
       "none. Most public ARM64 base images leave it empty (docs/PLATFORM.md, 'Most public ARM64 base images have no "
       "WORKDIR'), so there is nothing to inherit and every relative path would resolve against `/`. Pass a workdir "
       "to default_dockerfile, or set WORKDIR in your own Dockerfile."},
      {"inherit_workdir from the Dockerfile",
       [](ImageBuildRequest& r) {
         // The flag alone is refused in the row above, since neither the base nor the Dockerfile
         // names a directory; this row supplies one through the Dockerfile.
         r.inherit_workdir = true;
         // Lower-case on purpose: instruction names match in either case, unlike ENV keys, where
         // `rozovu_port` is not taken for ROZOVU_PORT.
         r.dockerfile = kGood + "workdir /app\n";
       },
       ""},
      {"inherit_workdir from the base",
       [](ImageBuildRequest& r) {
         // The other way to satisfy the flag: no WORKDIR is written by the row, and the base
         // image's own directory is enough.
         r.inherit_workdir = true;
         r.base_image.working_dir = "/srv";
       },
       ""},
      {"FROM pinned by 64 hex digits", dockerfile("FROM " + kRef + "@sha256:" + hex64 + "\nCMD [\"/rozovu\"]\n"), ""},
      {"FROM pinned by 63 hex digits",
       dockerfile("FROM " + kRef + "@sha256:" + hex64.substr(1) + "\nCMD [\"/rozovu\"]\n"),
       from_mismatch(kRef + "@sha256:" + hex64.substr(1))},
      {"FROM another image", dockerfile("FROM --platform=linux/arm64 alpine\nCMD [\"/rozovu\"]\n"),
       from_mismatch("alpine")},
      {"no FROM passes the pairing", dockerfile("CMD [\"/rozovu\"]\n"), ""},
      {"no ROZOVU_PORT on 9000", dockerfile(kGood), ""},
      {"no ROZOVU_PORT on 8080", dockerfile(kGood), port_missing("8080"), 8080},
      {"ROZOVU_PORT 8080 on 9000", dockerfile(kGood + "ENV ROZOVU_PORT=8080\n"), port_mismatch("8080", "9000")},
      {"ROZOVU_PORT legacy form", dockerfile(kGood + "ENV ROZOVU_PORT 8080\n"), "", 8080},
      {"ROZOVU_PORT 70000 is not usable", dockerfile(kGood + "ENV ROZOVU_PORT=70000\n"), ""},
      {"rozovu_port in lowercase is not the key", dockerfile(kGood + "ENV rozovu_port=8080\n"), ""},
      {"keepalive", dockerfile(kGood + "ENV ROZOVU_SSE_KEEPALIVE_SECS=60\n"),
       "the Dockerfile sets ENV ROZOVU_SSE_KEEPALIVE_SECS=60 but this client treats a stream as dead after 60s of "
       "silence. The keepalive must be shorter: the daemon sends nothing between events except that keepalive, so an "
       "interval of 60s makes a healthy stream look dead, and every attach reconnects until it gives up. The error it "
       "raises then reports the client's own 60s as though it were the keepalive interval, so it names neither the "
       "Dockerfile nor 60. Leave the variable unset for the daemon's 15s default, or keep it under 60."},
      {"an empty exec ENTRYPOINT with spaces", dockerfile("FROM " + kRef + "\nENTRYPOINT [ ]\nCMD [\"/rozovu\"]\n"), ""},
      {"a shell-form ENTRYPOINT", dockerfile("FROM " + kRef + "\nENTRYPOINT  /bin/sh -c run \nCMD [\"/rozovu\"]\n"),
       entrypoint("/bin/sh -c run")},
      {"no CMD", dockerfile("FROM " + kRef + "\nENTRYPOINT []\n"), kNoCmd},
      {"an empty exec CMD", dockerfile("FROM " + kRef + "\nCMD [  ]\n"), kNoCmd},
      {"the last CMD counts", dockerfile("FROM " + kRef + "\nCMD [\"/rozovu\"]\ncmd []\n"), kNoCmd},
      {"a project the Dockerfile never mentions",
       [](ImageBuildRequest& r) {
         // This Dockerfile passes the other guards but never names Cargo.lock, so the project
         // files below would be carried without being used.
         r.dockerfile = kGood;
         // The contents are single letters, and the next row accepts the same ones, so the guards
         // do not parse them. The ecosystem decides which file names and which install command the
         // message gives.
         r.project = ProjectFiles{"m", "l", Ecosystem::Cargo};
       },
       "the request carries project files (Cargo.lock and Cargo.toml) but the Dockerfile never mentions Cargo.lock, "
       "so the image would bake no environment layer: the build succeeds, and every launch still installs "
       "dependencies inside the guest with nothing naming the COPY that was never written. Copy the pair and install "
       "from the lockfile (cargo fetch --locked), or build with default_dockerfile, which derives both lines \u2014 "
       "or drop the project files if the layer is not wanted."},
      {"a project with the default Dockerfile",
       [](ImageBuildRequest& r) { r.project = ProjectFiles{"m", "l", Ecosystem::Cargo}; }, ""},
      {"an empty base version", [](ImageBuildRequest& r) { r.base_image_version = ""; },
       "baseImageVersion is empty, but the Version shape requires at least 1 character " + kDate +
           ". Omit the member entirely to let the service choose \u2014 an absent version and a blank one are "
           "different requests, and only the first is legal."},
      {"a log stream with no group", [](ImageBuildRequest& r) { r.log_stream = ""; },
       "logging.cloudWatch.logStream was configured with no logGroup. The stream lives inside the group, and with no "
       "group configured the service creates one with random stream names \u2014 so a configured stream alone names a "
       "location that does not exist. Configure the group too, or drop the stream."},
      {"a log stream of 495",
       [](ImageBuildRequest& r) {
         // The group has to be set, or the row would meet the refusal for a stream without a group
         // before its length mattered.
         r.log_group = "g";
         // The longest name that still leaves room: 495 plus the 17-character discriminator is
         // exactly the shape's 512.
         r.log_stream = std::string(495, 's');
       },
       ""},
      {"a log stream of 496",
       [](ImageBuildRequest& r) {
         r.log_group = "g";
         // One more character makes 496 + 17 = 513, past 512, although 496 by itself would be
         // within the service's limit.
         r.log_stream = std::string(496, 's');
       },
       "logging.cloudWatch.logStream is 496 characters, over this client's ceiling of 495. The shape's own ceiling is "
       "512 (service model 2025-09-09), and the client always appends a 17-character per-build discriminator (`/` + "
       "16 hex) \u2014 one image build is three VMs writing three streams, and the member is an exact stream name, so "
       "a fixed configured name would collapse every build's streams into one. The discriminator is what keeps them "
       "tellable apart, and it needs its room."},
      {"an 11-digit account", [](ImageBuildRequest& r) { r.build_role_arn = "arn:aws:iam::12345678901:role/build"; },
       "buildRoleArn \"arn:aws:iam::12345678901:role/build\" does not match the RoleArn pattern "
       "\"arn:aws[a-z\\\\-]*:iam::[0-9]{12}:role/?[a-zA-Z_0-9+=,.@\\\\-_/]+\" " + kDate +
           ". It wants `arn:aws:iam::` then **exactly twelve digits** of account id then `:role/` and a name \u2014 so "
           "the three things this catches are a role name passed as an ARN, an ARN for some other service, and an "
           "account id with a digit dropped. Rejected here rather than by AWS because for buildRoleArn the create "
           "call happens *after* the artifact upload, so the service's answer costs you the upload first. Whether the "
           "role exists and grants logs on /aws/lambda-dazoduve/* is not checkable locally and is still the service's "
           "answer to give."},
      {"an aws-cn role", [](ImageBuildRequest& r) { r.build_role_arn = "arn:aws-cn:iam::123456789012:role/b"; }, ""},
      {"a URI with a newline", [](ImageBuildRequest& r) { r.code_artifact_uri = "s3://b/k\n"; },
       "codeArtifact.uri \"s3://b/k\\n\" contains whitespace (\"\\n\"), which the NonBlankString pattern "
       "\"[^\\\\s]+\" forbids anywhere in the value " + kDate +
           ". A URI pasted from a console carries a trailing newline and looks fine; this is that."},
      {"a base name with a space", [](ImageBuildRequest& r) { r.base_image.name = "al 2023"; },
       "baseImageArn \"arn:aws:lambda:us-east-1:aws:zarizov-image:al 2023\" contains whitespace (\" \"), which the "
       "NonBlankString pattern \"[^\\\\s]+\" forbids anywhere in the value " + kDate +
           ". A URI pasted from a console carries a trailing newline and looks fine; this is that."},
      {"an empty tag value, spaces and other scripts",
       [](ImageBuildRequest& r) { r.tags = {{"team", ""}, {"\u540d\u524d x", "\u0661\u0662 a:b/c=d+e-f@g_h."}}; }, ""},
      {"an empty tag key", [](ImageBuildRequest& r) { r.tags = {{"", "v"}}; },
       "a tag key is empty, but TagKey requires at least 1 character " + kDate +
           ". Note TagValue's minimum is 0, so an empty tag *value* is legal and an empty key is not."},
      {"a comma in a tag key", [](ImageBuildRequest& r) { r.tags = {{"a,b", "v"}}; }, "the tag key \"a,b\"" + kTagKeyChars},
      {"a newline in a tag key", [](ImageBuildRequest& r) { r.tags = {{"a\nb", "v"}}; },
       "the tag key \"a\\nb\"" + kTagKeyChars},
      {"a 129-byte tag key", [](ImageBuildRequest& r) { r.tags = {{std::string(129, 'k'), "v"}}; },
       "the tag key \"" + std::string(129, 'k') + "\" is 129 characters, over the TagKey ceiling of 128 " + kDate +
           ". TagValue allows 256, so the two halves are not interchangeable."},
      {"a 257-byte tag value", [](ImageBuildRequest& r) { r.tags = {{"k", std::string(257, 'v')}}; },
       "the value of tag \"k\" is 257 characters, over the TagValue ceiling of 256 " + kDate + "."},
      {"a % in a tag value", [](ImageBuildRequest& r) { r.tags = {{"k", "50%"}}; },
       "the value of tag \"k\" has a character outside the TagValue pattern "
       "\"([\\\\p{L}\\\\p{Z}\\\\p{N}_.:/=+\\\\-@]*)\" " + kDate +
           ". It is the same character set the key takes; the value differs only in allowing an empty string."},
      {"an empty daemon passes", [](ImageBuildRequest& r) { r.binary.clear(); }, ""},
      {"an x86-64 daemon",
       [](ImageBuildRequest& r) { r.binary[18] = 0x3E; },
       "the daemon binary is ELF machine 0x3e, not aarch64 (0xb7). DazodUVe are ARM64-only, and a wrong-architecture "
       "daemon fails as a run-hook timeout 45 minutes into a build.\n  - build one: cargo build --release -p rozovu "
       "--target aarch64-unknown-linux-musl"},
      {"the first refusal wins",
       [](ImageBuildRequest& r) {
         // Two faults at once. Only the name's message is expected, so the check stops at its
         // first refusal and looks at the name before the daemon.
         r.name = "";
         r.binary[18] = 0x3E;
       },
       "the image name is empty, but ImageName requires at least 1 character " + kDate + "."},
  };
  // The region ends up in the expected text: the row with a space in the base name quotes an ARN
  // containing us-east-1, so another region here would fail that row.
  const Region region = Region::us_east_1();
  for (const auto& c : cases) {
    // A fresh request for each row, so that no change leaks into the next one and rows can be
    // moved or added freely.
    auto request = valid();
    c.change(request);
    auto r = check_build_request(region, c.port, request);
    // An accepted request is turned into an empty string, which lets one comparison cover both
    // outcomes and prints the message when a row is refused unexpectedly.
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.refusal) << c.name;
    if (!r.ok()) {
      // Searching backwards from position 0 can only match at the start, so this is a prefix test.
      // The kind is derived from the expected text: a new daemon refusal must begin with these
      // words, or the test will expect InvalidArg for it.
      const bool daemon = c.refusal.rfind("the daemon binary", 0) == 0;
      // A wrong daemon is a Precondition failure, while a bad value in the request is InvalidArg.
      EXPECT_EQ(r.error().kind(), daemon ? ErrorKind::Precondition : ErrorKind::InvalidArg) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorvel::image
