// The order in which the messages of a full handshake cross the wire, for
// each mode the client negotiates, when each side sends its whole flight
// before it reads the next. The engine's states follow these tables; the
// tests hold the engine to them against an independent server.
//
// Not listed: the change_cipher_spec records a TLS 1.3 server may send for
// middlebox compatibility (the client ignores them), and the messages after
// the client's Finished (session tickets).
#pragma once

#include <cstdint>
#include <span>

namespace chainpeek::tls {

enum class Sender : uint8_t { Client, Server };

// A handshake message by what it is (a HelloRetryRequest is a ServerHello on
// the wire), or the change_cipher_spec record.
enum class WireMessage : uint8_t {
  ClientHello,
  ServerHello,
  HelloRetryRequest,
  EncryptedExtensions,
  CertificateRequest,
  Certificate,
  CertificateVerify,
  ServerKeyExchange,
  ServerHelloDone,
  ClientKeyExchange,
  ChangeCipherSpec,
  Finished,
};

struct OrderStep {
  Sender from;
  WireMessage message;
  friend bool operator==(const OrderStep&, const OrderStep&) = default;
};

enum class HandshakeMode : uint8_t {
  Tls13,
  Tls13AfterRetry,              // the server asked for another key share first
  Tls13WithCertificateRequest,  // the client answers with an empty Certificate
  Tls12Ecdhe,
  Tls12RsaKeyExchange,
  Tls12WithCertificateRequest,  // ECDHE; the client answers with an empty Certificate
};

namespace order {

using enum Sender;
using enum WireMessage;

inline constexpr OrderStep kTls13[] = {
    {Client, ClientHello},       {Server, ServerHello},      {Server, EncryptedExtensions}, {Server, Certificate},
    {Server, CertificateVerify}, {Server, Finished},         {Client, ChangeCipherSpec},    {Client, Finished},
};
inline constexpr OrderStep kTls13AfterRetry[] = {
    {Client, ClientHello}, {Server, HelloRetryRequest}, {Client, ChangeCipherSpec},
    {Client, ClientHello}, {Server, ServerHello},       {Server, EncryptedExtensions},
    {Server, Certificate}, {Server, CertificateVerify}, {Server, Finished},
    {Client, Finished},
};
inline constexpr OrderStep kTls13WithCertificateRequest[] = {
    {Client, ClientHello},        {Server, ServerHello},      {Server, EncryptedExtensions},
    {Server, CertificateRequest}, {Server, Certificate},      {Server, CertificateVerify},
    {Server, Finished},           {Client, ChangeCipherSpec}, {Client, Certificate},
    {Client, Finished},
};
inline constexpr OrderStep kTls12Ecdhe[] = {
    {Client, ClientHello},       {Server, ServerHello},      {Server, Certificate},
    {Server, ServerKeyExchange}, {Server, ServerHelloDone},  {Client, ClientKeyExchange},
    {Client, ChangeCipherSpec},  {Client, Finished},         {Server, ChangeCipherSpec},
    {Server, Finished},
};
inline constexpr OrderStep kTls12RsaKeyExchange[] = {
    {Client, ClientHello},       {Server, ServerHello},      {Server, Certificate},
    {Server, ServerHelloDone},   {Client, ClientKeyExchange}, {Client, ChangeCipherSpec},
    {Client, Finished},          {Server, ChangeCipherSpec}, {Server, Finished},
};
inline constexpr OrderStep kTls12WithCertificateRequest[] = {
    {Client, ClientHello},        {Server, ServerHello},       {Server, Certificate},
    {Server, ServerKeyExchange},  {Server, CertificateRequest}, {Server, ServerHelloDone},
    {Client, Certificate},        {Client, ClientKeyExchange}, {Client, ChangeCipherSpec},
    {Client, Finished},           {Server, ChangeCipherSpec},  {Server, Finished},
};

}  // namespace order

constexpr std::span<const OrderStep> messageOrder(HandshakeMode mode) {
  switch (mode) {
    case HandshakeMode::Tls13: return order::kTls13;
    case HandshakeMode::Tls13AfterRetry: return order::kTls13AfterRetry;
    case HandshakeMode::Tls13WithCertificateRequest: return order::kTls13WithCertificateRequest;
    case HandshakeMode::Tls12Ecdhe: return order::kTls12Ecdhe;
    case HandshakeMode::Tls12RsaKeyExchange: return order::kTls12RsaKeyExchange;
    case HandshakeMode::Tls12WithCertificateRequest: return order::kTls12WithCertificateRequest;
  }
  return {};
}

}  // namespace chainpeek::tls
