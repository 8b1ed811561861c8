#include "es/es_connection_state.h"

#include "log/log.h"

namespace agent::es {
namespace {

// "{ix ofs}", the way positions appear in the debug lines.
std::string OffsetText(const sniffer::Offset& o) {
  return core::Sprintf("{%d %d}", o.packetIx, o.packetOffset);
}

}  // namespace

sniffer::DecoderResponse EsConnectionState::OnRequest(core::WallTime ts,
                                                      sniffer::TcpReader* reader) {
  if (origin_.empty() && reader != nullptr) origin_ = reader->GetOrigin();
  if (log::Enabled(log::DEBUG)) {
    if (state_ == INIT) {
      log::Debugf("{%s} #### OnRequest state %d ofs=%s INIT->RESET reader=%t", origin_,
                  static_cast<int>(state_), OffsetText(req_offset_), reader != nullptr);
    } else {
      log::Debugf("{%s} #### OnRequest state %d ofs=%s reader=%t", origin_,
                  static_cast<int>(state_), OffsetText(req_offset_), reader != nullptr);
    }
  }
  state_ = RESET;
  if (reader != nullptr) {
    reader->Load(req_offset_.packetIx, req_offset_.packetOffset);
    on_request_ts_ = ts;
  } else {
    log::Debugf("$$$$ OnRequest sniffer signals incomplete payload; reset");
    req_offset_.Reset();
  }
  return sniffer::DecoderDone;
}

sniffer::DecoderResponse EsConnectionState::OnResponse(core::WallTime ts,
                                                       sniffer::TcpReader* reader) {
  if (log::Enabled(log::DEBUG)) {  // the offset text would be built even when not logged
    log::Debugf("{%s} #### OnResponse state %d ofs=%s reader=%t", origin_,
                static_cast<int>(state_), OffsetText(rsp_offset_), reader != nullptr);
  }
  if (reader != nullptr) {
    reader->Load(rsp_offset_.packetIx, rsp_offset_.packetOffset);
    on_response_ts_ = ts;
  } else {
    log::Debugf("$$$$ OnResponse sniffer signals incomplete payload; reset");
    rsp_offset_.Reset();
  }
  return sniffer::DecoderDone;
}

sniffer::TcpConnectionHandlerFactory NewEsHandlerFactory(QueryEventChan* events) {
  return [events]() -> std::unique_ptr<sniffer::TcpConnectionHandler> {
    return std::make_unique<EsConnectionState>(events);
  };
}

}  // namespace agent::es
