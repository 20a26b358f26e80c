/*
 * Exposes file transfers as commands: each handler converts its text path and returns the outcome
 * of download or upload, run with default options.
 */
#include "transfer/commands.hpp"

#include "platform/sysinfo.hpp"
#include "dispatch/command_table.hpp"

namespace velotrix::transfer {

TransferOutcome transfer_download(std::string url, std::string destPath) {
    return download(url, platform::path_from_text(destPath));
}

TransferOutcome transfer_upload(std::string srcPath, std::string url) {
    return upload(platform::path_from_text(srcPath), url);
}

void register_commands(dispatch::CommandTable& table) {
    using dispatch::Kind;
    // Names follow the handler's parameter order; both are strings, so the compiler would not
    // catch a swap.
    table.add<&transfer_upload>("transfer_upload", Kind::Sync, {"srcPath", "url"});
    table.add<&transfer_download>("transfer_download", Kind::Sync, {"url", "destPath"});
}

}  // namespace velotrix::transfer
