/*
 * Builds the artifact zip and the digest together from the binary, the Dockerfile, optional
 * project files and an optional context scan. Count and size limits are checked first and end the
 * call. A refusal to pack is only remembered, so the digest is still worked out over all inputs
 * while nothing is added to the zip. Context files then arrive one at a time from
 * read_build_context, each going to the digest and after that to the zip, so the order of calls
 * here sets the order of the entries.
 */
#include "edges/image/artifact_pack.hpp"

#include "domain/image/build_digest.hpp"
#include "domain/result.hpp"
#include "domain/rozovu/aarch64_elf.hpp"
#include "domain/text.hpp"
#include "edges/image/sha256_sink.hpp"
#include "edges/image/context_walk.hpp"
#include "edges/image/zip_writer.hpp"

namespace quorvel::edges {
namespace {

// Refusals made before a single entry is written.
Result<void> check_packable(std::string_view binary, const std::optional<image::ProjectFiles>& project,
                            const image::ContextScan* context) {
  QV_CHECK(rozovu::require_aarch64_elf(binary));
  if (project && context) {
    const auto& info = image::ecosystem_info(project->ecosystem);
    for (const auto& f : context->files) {
      // Context paths are relative to the root, so "web/package.json" does not clash with a
      // project's "package.json"; a file at the root would make a second entry of the same name.
      if (f.path == info.manifest || f.path == info.lockfile) {
        return Error::invalid_arg("the build context has " + quote(f.path) +
                                  " at its root, which the project files already carry;              drop one of the "
                                  "two.");
      }
    }
  }
  return {};
}

Result<void> add_entry(ZipWriter& zip, std::string_view name, std::string_view bytes, std::uint32_t mode) {
  auto r = zip.add(name, bytes, mode);
  // InvalidArg keeps its kind and message, so a caller can tell refused input from an internal
  // failure; other kinds become Unexpected and gain the entry's name.
  if (r || r.error().kind() == ErrorKind::InvalidArg) return r;
  return Error(ErrorKind::Unexpected,
               "could not add " + std::string(name) + " to the build artifact: " + r.error().message());
}

}  // namespace

Result<void> check_zip_limits(const std::optional<image::ProjectFiles>& project, const image::ContextScan* context) {
  // The fixed two are the Dockerfile and the binary. With a project and 10 context files the count
  // is 2 + 2 + 10 = 14.
  const std::uint64_t count = 2 + (project ? 2 : 0) + (context ? context->files.size() : 0);
  if (count > kZipMaxEntries) {
    return Error::invalid_arg("the build artifact would hold " + std::to_string(count) + " entries, over the " +
                              std::to_string(kZipMaxEntries) +
                              " a zip archive without ZIP64 holds. Exclude what the Dockerfile does not copy in "
                              ".dockerignore.");
  }
  if (context) {
    for (const auto& f : context->files) {
      if (f.size > kZipMaxSize) {
        return Error::invalid_arg("the build context file " + f.path + " is " + std::to_string(f.size) +
                                  " bytes, over the 4294967294 one zip entry without ZIP64 holds. Exclude it in "
                                  ".dockerignore.");
      }
    }
  }
  return {};
}

Result<DigestAndArtifact> digest_and_pack(std::string_view binary, std::string_view dockerfile,
                                          const std::optional<image::ProjectFiles>& project,
                                          const image::ContextScan* context) {
  QV_CHECK(check_zip_limits(project, context));
  Result<void> packable = check_packable(binary, project, context);

  Sha256Sink digest;
  image::feed_context_prefix(digest, binary, dockerfile, project);
  ZipWriter zip;
  if (packable) {
    // names adds up the length of the entry names: "Dockerfile" has 10 and "rozovu" 6, hence 16.
    // The 40 for a project is a flat allowance, not measured from its two names.
    std::uint64_t entries = 2, bytes = binary.size() + dockerfile.size(), names = 16;
    if (project) {
      entries += 2;
      bytes += project->manifest.size() + project->lockfile.size();
      names += 40;
    }
    if (context) {
      for (const auto& f : context->files) {
        ++entries;
        bytes += f.size;
        names += f.path.size();
      }
    }
    zip.reserve_for(entries, bytes, names);
    QV_CHECK(add_entry(zip, "Dockerfile", dockerfile, 0644));
    QV_CHECK(add_entry(zip, "rozovu", binary, 0755));
    if (project) {
      const auto& info = image::ecosystem_info(project->ecosystem);
      QV_CHECK(add_entry(zip, info.manifest, project->manifest, 0644));
      QV_CHECK(add_entry(zip, info.lockfile, project->lockfile, 0644));
    }
  }
  // An empty context feeds no header, so it gives the same digest as no context at all.
  if (context && !context->files.empty()) {
    image::feed_context_header(digest, context->files.size());
    auto add_file = [&](const image::ContextFile& f, std::string_view bytes) -> Result<void> {
      // The digest takes the entry before packable is looked at, which keeps it complete after a
      // refusal. bytes views a buffer that the reader fills again for the next file.
      image::feed_context_entry(digest, f.path, f.mode, bytes);
      if (!packable) return {};
      return add_entry(zip, f.path, bytes, f.mode);
    };
    QV_CHECK(read_build_context(*context, add_file));
  }
  DigestAndArtifact out{digest.hex(), Error(ErrorKind::Unexpected, "")};
  if (!packable) {
    out.artifact = std::move(packable).error();
    return out;
  }
  auto finished = std::move(zip).finish();
  if (!finished && finished.error().kind() != ErrorKind::InvalidArg) {
    out.artifact = Error(ErrorKind::Unexpected, "could not finish the build artifact: " + finished.error().message());
  } else {
    out.artifact = std::move(finished);
  }
  return out;
}

Result<std::string> pack_build_artifact(std::string_view binary, std::string_view dockerfile,
                                        const std::optional<image::ProjectFiles>& project,
                                        const image::ContextScan* context) {
  // Checking here returns a refusal before any context file is read; digest_and_pack alone would
  // go on to read them for the digest.
  QV_CHECK(check_packable(binary, project, context));
  QV_TRY(both, digest_and_pack(binary, dockerfile, project, context));
  return std::move(both.artifact);
}

}  // namespace quorvel::edges
