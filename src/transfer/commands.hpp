#pragma once
// The transfer module's commands: transfer_download {url, destPath}, transfer_upload {srcPath, url}.

#include <string>

#include "transfer/transfer.hpp"

namespace velotrix::dispatch {
class CommandTable;
}

namespace velotrix::transfer {

TransferOutcome transfer_download(std::string url, std::string destPath);
TransferOutcome transfer_upload(std::string srcPath, std::string url);

void register_commands(dispatch::CommandTable& table);

}  // namespace velotrix::transfer
