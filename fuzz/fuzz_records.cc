// The membership records (Beat, BeatAck, PoolDelta, Member) and the RPC
// messages read directly from one document, as their decoders see the
// payload of a frame: each either round-trips or is refused with one of the
// documented texts.
#include "fuzz_support.h"
#include "proto/beat.h"
#include "proto/rpc.h"

namespace {

using namespace corvane;
using namespace corvane::proto;
using corvane::fuzz::decode_and_check;

const fuzz::Vocabulary& vocabulary() {
  static const auto v = fuzz::Vocabulary::of<Beat, BeatAck, PoolDelta, Member, rpc::RpcRequest,
                                             rpc::RpcRequestHeader, rpc::RpcReply, rpc::RpcError>();
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  if (auto beat = decode_and_check<Beat>(input, vocabulary())) fuzz::check_depth_rule(beat->state);
  decode_and_check<BeatAck>(input, vocabulary());
  decode_and_check<PoolDelta>(input, vocabulary());
  decode_and_check<Member>(input, vocabulary());
  auto request = decode_and_check<rpc::RpcRequest>(input, vocabulary());
  auto header = decode_and_check<rpc::RpcRequestHeader>(input, vocabulary());
  if (request) {
    // The server learns the id of a request through the header view; from a
    // map (the only form anyone writes) it must find the request's own id.
    Cursor peek(input);
    if (auto top = peek.next(); top.ok() && top->type == Type::Map) {
      FUZZ_CHECK(header && header->id == request->id, "the header view disagrees: " + fuzz::hex(input));
    }
  }
  decode_and_check<rpc::RpcReply>(input, vocabulary());
  return 0;
}
