/*
 * Forwards the public calls to the Engine that a Client owns; constructor and destructor are
 * defined here because unique_ptr needs the complete Engine type, which client.h only declares.
 */
#include "tls/client.h"

#include "tls/engine.h"

namespace chainpeek::tls {

Client::Client(net::Conn& conn) : engine_(std::make_unique<Engine>(conn)) {}
Client::~Client() = default;

Status Client::handshake(const Config& config) { return engine_->handshake(config); }
Status Client::closeNotify() { return engine_->closeNotify(); }
Status Client::write(ByteView data) { return engine_->write(data); }
Result<size_t> Client::read(std::span<uint8_t> buf) { return engine_->read(buf); }
bool Client::handshakeComplete() const { return engine_->complete(); }
SessionFacts Client::facts() const { return engine_->facts(); }

}  // namespace chainpeek::tls
