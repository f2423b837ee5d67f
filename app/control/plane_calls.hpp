// The control plane's calls as a caller makes them on one region's client,
// from the arguments as given: the local checks and conversions each adds
// run first, before any request. Each call holds its own reference to the
// client, so the caller's handle may go while a call runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/control/control_client.hpp"
#include "app/runtime/task.hpp"
#include "domain/control/image_records.hpp"
#include "domain/control/wire_records.hpp"
#include "domain/control/zarizov.hpp"
#include "domain/result.hpp"

namespace quorvel::control::plane {

using Client = std::shared_ptr<ControlClient>;

rt::Task<Result<Zarizov>> get_vm(Client client, std::string zarizov_id);
// The identifier and the version are checked before the listing.
rt::Task<Result<std::vector<ZarizovItemWire>>> list_vms(Client client, std::optional<std::string> image_identifier,
                                                        std::optional<std::string> image_version);
rt::Task<Result<void>> resume_vm(Client client, std::string zarizov_id);
rt::Task<Result<void>> suspend_vm(Client client, std::string zarizov_id);
rt::Task<Result<void>> terminate_vm(Client client, std::string zarizov_id);
// No failure states unless given; 300 s, polling every 5 s, unless given. The
// poll interval is converted first, so its refusal wins when both are refused.
rt::Task<Result<Zarizov>> wait_for_vm_state(Client client, std::string zarizov_id, std::vector<std::string> wanted,
                                            std::optional<std::vector<std::string>> fail_on,
                                            std::optional<double> timeout, std::optional<double> poll_interval);
rt::Task<Result<std::vector<ZarizovImageSummaryWire>>> list_images(Client client);
// 20 attempts 15 s apart unless given; the backoff passes the seconds rule.
rt::Task<Result<bool>> delete_image(Client client, std::string identifier, std::optional<std::uint32_t> attempts,
                                    std::optional<double> backoff);
rt::Task<Result<ImageBuild>> get_image_build(Client client, std::string identifier, std::string version,
                                             std::string build_id);
rt::Task<Result<std::vector<ImageBuild>>> list_image_builds(Client client, std::string identifier,
                                                            std::string version);
rt::Task<Result<std::vector<ImageVersion>>> list_image_versions(Client client, std::string identifier);
// The status is parsed before the identifier and the version are checked.
rt::Task<Result<ImageVersion>> set_image_version_status(Client client, std::string identifier, std::string version,
                                                        std::string status);

}  // namespace quorvel::control::plane
