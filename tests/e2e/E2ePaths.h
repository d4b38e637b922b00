#pragma once

// The programs the end-to-end tests run and the files the client under test
// keeps inside the sandbox (its own /tmp).
#include <string>

namespace e2e {

inline const std::string kQzcl = QZCL_BINARY;
inline const std::string kSimServer = SIMSERVER_BINARY;
inline const std::string kHostile = HOSTILE_PEER_BINARY;
// Runs a program with renameat2's flags refused (tests/renameflags).
inline const std::string kRefuseRenameFlags = REFUSE_RENAME_FLAGS_BINARY;
inline const std::string kFixtures = QZCL_TLS_FIXTURES;
inline const std::string kConfig = "/tmp/qzcl.ini";
inline const std::string kLog = "/tmp/qzcl.log";

} // namespace e2e
