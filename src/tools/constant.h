// The per-environment table and the entry the process selected at start-up. SelectConstant is meant to
// run once during start-up; GetConstant may be called from any thread and sees the selection once made.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace ozmo::tools {

struct Constants {
  std::string Bucket;  // Object-storage bucket name.
};

// "pre", "prod" and "test"; never changes.
const std::map<std::string, Constants, std::less<>>& Repositories();

// Makes the entry of `environment`, or the "prod" entry when it has none, the process's entry and
// returns it.
const Constants& SelectConstant(std::string_view environment);

// The selected entry; the "prod" entry until SelectConstant has run. The reference stays valid for the
// life of the process.
const Constants& GetConstant();

}  // namespace ozmo::tools
