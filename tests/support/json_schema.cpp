#include "support/json_schema.h"

#include "support/process.h"

namespace chainpeek::testsupport {
namespace {

// The document must be the whole of standard output: one value, one final
// line break, nothing else.
constexpr char kValidate[] = R"(
import json, sys, jsonschema
schema = json.load(open(sys.argv[1], encoding="utf-8"))
jsonschema.Draft202012Validator.check_schema(schema)
raw = sys.stdin.buffer.read()
if not raw.endswith(b"\n"):
    sys.exit("the document does not end with a line break")
doc = json.loads(raw.decode("utf-8", errors="strict"))
jsonschema.Draft202012Validator(schema).validate(doc)
)";

}  // namespace

std::string schemaViolation(const std::string& document) {
  ProcessOptions o;
  o.stdinData = document;
  ProcessResult r =
      runProcess("/usr/bin/python3", {"-c", kValidate, CHAINPEEK_SOURCE_DIR "/doc/chainpeek.schema.json"}, o);
  if (r.exitStatus == 0) return "";
  return r.err.empty() ? "validator exited with " + std::to_string(r.exitStatus) : r.err;
}

}  // namespace chainpeek::testsupport
