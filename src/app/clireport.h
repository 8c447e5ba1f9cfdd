// The client commands that turn the daemon's answer into text for a person: the
// log, the failure journal, the clear counts, the self-test and the certificate pin.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/clicore.h"
#include "base/error.h"

namespace dorv::app {

base::Error runLogs(const Client& c, const std::vector<std::string>& args);
base::Error runLogErrors(const Client& c, const std::vector<std::string>& args);
// DELETE path, then the format with the answer's "cleared".
base::Error runClearCount(const Client& c, const std::string& path, std::string_view format);
base::Error runSelfTest(const Client& c, const std::vector<std::string>& args);
base::Error runFetchCert(const Client& c, const std::vector<std::string>& args);

// Words joined by single spaces, a new line started before a word that would
// take the line past width. A word longer than width stands on its own line.
std::string wrapWords(std::string_view text, int width);
// An RFC 3339 time in local time: "15:04:05", or with the date "2006-01-02 15:04:05".
// Text that is not such a time comes back unchanged.
std::string shortTime(const std::string& t);
std::string longTime(const std::string& t);

}  // namespace dorv::app
