// The provisioning files port over this machine's filesystem.
#pragma once

#include <memory>

#include "app/ports/provision_files.hpp"

namespace quorvel::rozovu {

std::unique_ptr<ProvisionFiles> make_local_provision_files();

}  // namespace quorvel::rozovu
