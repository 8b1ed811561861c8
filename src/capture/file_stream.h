// How a capture file is opened for libpcap: through a stdio buffer of our
// own size and a stream that takes no lock. Header-only, so that the
// benchmarks' yardsticks (the bare loop, the minimal tracker) read a file
// exactly the agent's way and their figures compare our own work only.
#pragma once

#include <pcap/pcap.h>
#include <stdio_ext.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

namespace agent::capture {

// The stdio buffer a capture file is read through. libpcap's own stream
// would read 4 KiB (the file system's block size) a system call, and their
// fixed cost was about a quarter of reading a file; with this a sixteenth
// as many calls. 256 KiB measured no better.
inline constexpr size_t kFileReadBuffer = 64 * 1024;

// Opens the capture file at `path` for reading through `buffer`
// (kFileReadBuffer bytes, kept by the caller until the handle is closed).
// libpcap reads a file with two freads a frame; once the process has
// threads, stdio would take the stream's lock on each, and only the thread
// that owns the handle reads it. Null with errbuf (PCAP_ERRBUF_SIZE bytes)
// saying why when the file cannot be opened or is not a capture file.
inline pcap_t* OpenCaptureFile(const std::string& path, char* buffer, char* errbuf) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    std::snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s: %s", path.c_str(), std::strerror(errno));
    return nullptr;
  }
  // Given no buffer of ours, stdio would take one of the file system's
  // block size and leave the size asked for aside.
  std::setvbuf(f, buffer, _IOFBF, kFileReadBuffer);
  __fsetlocking(f, FSETLOCKING_BYCALLER);
  pcap_t* p = pcap_fopen_offline(f, errbuf);
  if (p == nullptr) std::fclose(f);  // left to us when libpcap refuses it
  return p;
}

}  // namespace agent::capture
