// The RPC bridge: every operation of the daemon by method name, with its arguments
// as one JSON object on standard input and one JSON document on standard output,
// for the router's web interface (rpcd) and other programs on the router.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/clicore.h"
#include "base/error.h"
#include "base/json.h"

namespace dorv::app {

struct rpcMethod {
  std::string Name;
  std::string Signature;  // JSON: argument name to a sample value of its kind
  // The answer body, or the error ("id is required", the daemon's, the transport's).
  std::function<Fetched(const Client&, const base::Json& args)> Call;
};

const std::vector<rpcMethod>& rpcMethods();

// Every method with its signature, keys sorted, as one line.
std::string rpcListText();
void rpcList(const Console& io);
// Runs the method with standard input as its arguments. Only an unknown method is
// an error of the command; everything else is printed as one JSON document.
base::Error rpcCall(const Client& c, std::string_view method);

// The bridge's reading of numbers and flags.
double toFloat(const base::Json& v);

}  // namespace dorv::app
