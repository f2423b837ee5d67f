/*
 * Feeds the inputs of an image build to a hash sink in a fixed order, and makes an image name from
 * the resulting key. For a context digest the prefix goes first, then the header with the entry
 * count, then each entry; the reuse key is fed separately and takes the finished digest as one of
 * its fields. Order, labels and widths are all part of the hashed bytes, so changing any of them
 * changes the resulting keys.
 */
#include "domain/image/build_digest.hpp"

#include "domain/text.hpp"

namespace quorvel::image {
namespace {

// Writes the four bytes without a length before them; `hash_u32_field` adds one.
void hash_u32(ByteSink& sink, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  sink.update(std::string_view(b, 4));
}

void hash_u32_field(ByteSink& sink, std::uint32_t v) {
  hash_length(sink, 4);
  hash_u32(sink, v);
}

void hash_flag(ByteSink& sink, std::string_view name, bool flag) {
  hash_field(sink, name);
  hash_field(sink, flag ? std::string_view("\x01", 1) : std::string_view("\x00", 1));
}

}  // namespace

void hash_length(ByteSink& sink, std::uint64_t n) {
  char b[8];
  // Filled from the last byte backwards, so the result does not depend on the machine's byte
  // order: 258 ends in 0x01 0x02.
  for (int i = 7; i >= 0; --i) {
    b[i] = static_cast<char>(n & 0xFF);
    n >>= 8;
  }
  sink.update(std::string_view(b, 8));
}

void hash_field(ByteSink& sink, std::string_view bytes) {
  // The length keeps neighbouring fields apart: "ab", "c" and "a", "bc" would otherwise feed the
  // same bytes.
  hash_length(sink, bytes.size());
  sink.update(bytes);
}

void hash_optional_field(ByteSink& sink, std::string_view name, const std::optional<std::string>& value) {
  hash_field(sink, name);
  // The presence byte makes an absent value hash differently from an empty one.
  hash_field(sink, value ? std::string_view("\x01", 1) : std::string_view("\x00", 1));
  if (value) hash_field(sink, *value);
}

void feed_context_prefix(ByteSink& sink, std::string_view binary, std::string_view dockerfile,
                         const std::optional<ProjectFiles>& project) {
  hash_field(sink, binary);
  hash_field(sink, dockerfile);
  if (project) {
    const auto& info = ecosystem_info(project->ecosystem);
    hash_field(sink, info.manifest);
    hash_field(sink, project->manifest);
    hash_field(sink, info.lockfile);
    hash_field(sink, project->lockfile);
  }
}

void feed_context_header(ByteSink& sink, std::uint64_t count) {
  // Returning before the label keeps an empty context's digest equal to one made with no context
  // at all.
  if (count == 0) return;
  hash_field(sink, "quorvel-build-context/1");
  hash_length(sink, count);
}

void feed_context_entry(ByteSink& sink, std::string_view path, std::uint32_t mode, std::string_view bytes) {
  hash_field(sink, path);
  // The mode needs no length because it is always four bytes wide.
  hash_u32(sink, mode);
  hash_field(sink, bytes);
}

void feed_reuse_key(ByteSink& sink, std::string_view digest_hex, const control::ImageBuildRequest& request) {
  hash_field(sink, "quorvel-ensure-image/2");
  hash_field(sink, digest_hex);
  hash_field(sink, request.base_image.name);
  hash_u32_field(sink, request.size.baseline_mib());
  // Optional members and flags carry their name, so equal values under different members stay
  // distinct.
  hash_optional_field(sink, "baseImageVersion", request.base_image_version);
  hash_flag(sink, "repairGuestIdentity", request.repair_guest_identity);
  hash_flag(sink, "inheritWorkdir", request.inherit_workdir);
  hash_field(sink, "zarizovHooks");
  hash_u32_field(sink, request.run_hook_timeout.seconds());
  hash_field(sink, "zarizovImageHooks");
  hash_u32_field(sink, request.build_hook_timeout.seconds());
  hash_optional_field(sink, "logGroup", request.log_group);
  hash_optional_field(sink, "logStream", request.log_stream);
}

Result<std::string> name_from_key(std::string_view prefix, std::string_view key) {
  std::string mapped;
  for (std::size_t i = 0; i < prefix.size();) {
    const char32_t c = next_code_point(prefix, i);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    // One "-" per code point, not per byte. The cast loses nothing, since only ASCII characters
    // are kept.
    mapped.push_back(keep ? static_cast<char>(c) : '-');
  }
  auto strip = [](std::string& s) {
    while (!s.empty() && s.back() == '-') s.pop_back();
  };
  const std::size_t first = mapped.find_first_not_of('-');
  mapped = first == std::string::npos ? std::string() : mapped.substr(first);
  strip(mapped);
  if (mapped.size() > 51) mapped.resize(51);
  // The cut can leave a "-" at the end, so it is stripped again before the separator is added. The
  // longest name is 51 + 1 + 12 = 64 characters.
  strip(mapped);
  if (mapped.empty()) {
    return Error::invalid_arg("the image name prefix " + quote(prefix) +
                              " has no character the service's ImageName pattern admits ([a-zA-Z0-9-_]), so the "
                              "name would be a bare hash. Pass a prefix that says what the image is for, such as the "
                              "task's name.");
  }
  return mapped + "-" + std::string(key.substr(0, 12));
}

}  // namespace quorvel::image
