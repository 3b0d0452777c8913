#pragma once

#include <string>

namespace orvane {

// The one Node.js release the agent tools and the bridge run on, and where it is downloaded from.
struct NodeRelease {
  std::string version = "v22.23.4";
  std::string platform = "linux-x64";
  std::string extension = "tar.gz";
  // SHA-256 of the archive, lowercase hexadecimal. A mirror's copy is held to the same value.
  std::string sha256 = "b8492284c76a54baf58d61668dd0e41ee0fc98adabf9503d30f05d08f55b4406";
  // The download site's "dist" directory. NODEJS_ORG_MIRROR replaces it (see node_release_from_environment).
  std::string dist = "https://nodejs.org/dist";

  // node-v22.23.4-linux-x64: the archive's top directory and the name of the installed runtime.
  std::string directory_name() const { return "node-" + version + "-" + platform; }
  std::string download_url() const { return dist + "/" + version + "/" + directory_name() + "." + extension; }
};

// The pinned release, downloaded from the mirror named by NODEJS_ORG_MIRROR when that is set (the variable the
// Node.js tools use for a copy of the download site's "dist" directory). The checksum stays the pinned one,
// unless ORVANE_NODE_SHA256 names another for that mirror (a development mirror built from a local Node.js).
NodeRelease node_release_from_environment();

}  // namespace orvane
