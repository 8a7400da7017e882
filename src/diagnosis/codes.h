// The closed list of finding codes: the stable words scripts rely on, each
// with its severity and the meaning the JSON schema documents.
#pragma once

#include <span>
#include <string_view>

namespace chainpeek::diagnosis {

enum class Code {
  IncompleteChain,
  UntrustedRoot,
  SelfSignedLeaf,
  NameMismatch,
  NameOnlyInCommonName,
  NoNameChecked,
  Expired,
  NotYetValid,
  ExpiredUnused,
  Expiring,
  WrongOrder,
  RootSent,
  UnneededCertificate,
  WeakKey,
  WeakSignature,
  LeafIsCa,
  NoServerAuth,
  LongValidity,
  PlaintextReply,
  NoReply,
  ConnectTimeout,
};

struct CodeInfo {
  Code code;
  std::string_view name;      // "incomplete_chain"
  std::string_view severity;  // "error", "warning" or "info"
  std::string_view meaning;   // when it is raised, in one sentence
};

// Every code once, in the order of the enum.
std::span<const CodeInfo> codes();
const CodeInfo& infoOf(Code code);

}  // namespace chainpeek::diagnosis
