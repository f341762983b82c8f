// The registry envelope as both ends read it: the two header views the
// registry reads first, then the envelope of every payload kind.
//
// Beyond each decoder's own round trip and refusal texts, the views must
// agree with the whole envelope, as the registry relies on: an envelope
// read from a map also reads through both views with the same request id
// and operation, while one read from an array is refused by both views.
#include "fuzz_support.h"
#include "proto/beat.h"
#include "proto/envelope.h"

namespace {

using namespace corvane;
using namespace corvane::proto;
using corvane::fuzz::decode_and_check;
using wire::RegistryEnvelope;
using wire::RegistryEnvelopeHeader;
using wire::RegistryRequestIdHeader;

const fuzz::Vocabulary& vocabulary() {
  static const auto v =
      fuzz::Vocabulary::of<RegistryEnvelopeHeader, RegistryRequestIdHeader, RegistryEnvelope<Nil>, Beat, BeatAck,
                           PoolDelta, Member, wire::RegistryProtocolError, wire::RegistryHealth, wire::DebugPools,
                           wire::DebugPool>();
  return v;
}

// The refusal of a view given an array with more elements than it has fields.
std::string too_long(std::size_t fields) {
  return "cannot decode MessagePack: array had incorrect length, expected " + std::to_string(fields);
}

template <class P>
void check_envelope(ByteView input, Type top, const std::optional<RegistryEnvelopeHeader>& header) {
  auto envelope = decode_and_check<RegistryEnvelope<P>>(input, vocabulary());
  if (!envelope) return;
  if (top == Type::Map) {
    FUZZ_CHECK(header && header->request_id == envelope->request_id && header->operation == envelope->operation,
               "the header view disagrees with the envelope: " + fuzz::hex(input));
  } else {
    FUZZ_CHECK(top == Type::Array, "an envelope decoded from neither a map nor an array: " + fuzz::hex(input));
    auto view = wire::decode_message<RegistryEnvelopeHeader>(input);
    FUZZ_CHECK(!view.ok() && view.error().display() == too_long(2),
               "the header view took an envelope array: " + fuzz::hex(input));
  }
  if constexpr (std::is_same_v<P, Beat>) fuzz::check_depth_rule(envelope->payload.state);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  Cursor peek(input);
  auto first = peek.next();
  const Type top = first.ok() ? first->type : Type::Nil;

  auto id = decode_and_check<RegistryRequestIdHeader>(input, vocabulary());
  auto header = decode_and_check<RegistryEnvelopeHeader>(input, vocabulary());
  if (header) {
    if (top == Type::Map) {
      FUZZ_CHECK(id && id->request_id == header->request_id,
                 "the request-id view disagrees with the header view: " + fuzz::hex(input));
    } else {
      auto view = wire::decode_message<RegistryRequestIdHeader>(input);
      FUZZ_CHECK(!view.ok() && view.error().display() == too_long(1),
                 "the request-id view took a header array: " + fuzz::hex(input));
    }
  }

  check_envelope<Nil>(input, top, header);
  check_envelope<Beat>(input, top, header);
  check_envelope<BeatAck>(input, top, header);
  check_envelope<wire::RegistryProtocolError>(input, top, header);
  check_envelope<wire::RegistryHealth>(input, top, header);
  check_envelope<wire::DebugPools>(input, top, header);
  return 0;
}
