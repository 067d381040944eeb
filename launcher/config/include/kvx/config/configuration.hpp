// The launcher's built-in application configuration, assembled once into the shell's Context.
#pragma once

#include <string>

#include "kvx/result.hpp"
#include "kvx/shell/context.hpp"

namespace kvx::config {

// The security policy the page files are served under.
std::string content_security_policy();

// Assembles the whole configuration around the embedded page files `assets`.
shell::Context generated_context(shell::AssetTable assets);

// The configuration thread's work: generated_context, with an allocation failure as its text.
Result<shell::Context, Failure> make_context(shell::AssetTable assets) noexcept;

}  // namespace kvx::config
