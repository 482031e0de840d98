#include "upgrade/handler.h"

#include "tools/env.h"
#include "upgrade/upgrade.h"

namespace ozmo::upgrade {
namespace {

transport::Response refuse(transport::CodeType code, const char* error) {
  return transport::Response{code.Code, false, error, nullptr};
}

std::string param(const transport::Request& request, const char* name) {
  auto it = request.Params.find(name);
  return it == request.Params.end() ? std::string() : it->second;
}

}  // namespace

Handler::Handler(Upgrade* upgrade)
    : ZgwRequestHandler(static_cast<RequestHandler*>(this)),
      upgrade_(upgrade),
      version_(upgrade->info().Version) {}

std::shared_ptr<Handler> GetUpgradeHandler(Upgrade* upgrade) {
  return transport::NewCommonHandler<Handler>(upgrade);
}

bool IsDirectoryName(const std::string& version) {
  constexpr size_t kNameMax = 255;
  return !version.empty() && version != "." && version != ".." && version.size() <= kNameMax &&
         version.find('/') == std::string::npos && version.find('\0') == std::string::npos;
}

bool NamesOwnFile(const std::string& version) {
  return tools::IsAgentFileName(version) || version == kProgramFile;
}

transport::Response Handler::Handle(const transport::Request& request) {
  const std::string version = param(request, "version");
  const std::string md5 = param(request, "md5");
  const std::string type = param(request, "type");
  if (version.empty()) return refuse(transport::Code("ParameterEmpty"), kErrVersionEmpty);
  if (md5.empty()) return refuse(transport::Code("ParameterEmpty"), kErrMd5Empty);
  if (!type.empty() && type != kUpgradeType) {
    return refuse(transport::Code("HandlerNotFound"), kErrTypeNotSupported);
  }
  // The version names a directory beside the program: nothing else may reach the disk.
  if (!IsDirectoryName(version)) return refuse(transport::Code("ParameterTypeError"), kErrVersionNotDirName);
  // A directory in the place of the index or the version file stops them for good; "metric" would get
  // the downloads among the data files.
  if (NamesOwnFile(version)) return refuse(transport::Code("ParameterTypeError"), kErrVersionOwnName);
  return handleKelvoAgentUpgrade(version, md5);
}

nlohmann::json Handler::createResponseResult(Status status, const std::string& curr_version,
                                             const std::string& message, const std::string& type) {
  return nlohmann::json{
      {"currVersion", curr_version}, {"status", StatusText(status)}, {"message", message}, {"type", type}};
}

std::string Handler::version() const {
  return upgrade_->status().Locked([&](Status&) { return version_; });
}

// Cancelling comes before the join: a preparation returns from its next wait once closing_ is
// cancelled, while joining first would sit through the waits in full.
void Handler::Close() {
  (void)Stop();
  closing_.Cancel();
  tasks_.JoinAll();
}

}  // namespace ozmo::upgrade
