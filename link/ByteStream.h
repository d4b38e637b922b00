#pragma once

// The bytes under the framing of one transport: a plain socket or a TLS
// session over one. The framing calls these without knowing which.
class ByteStream {
public:
    ByteStream() = default;
    virtual ~ByteStream() = default;
    ByteStream(const ByteStream&) = delete;
    ByteStream& operator=(const ByteStream&) = delete;

    // A count, 0 when the peer or the transport's close ended the stream,
    // negative on failure with errno saying why. -1 with errno EAGAIN is a
    // receive time-out: nothing was read, and the caller may read again.
    virtual int read(void* buffer, int length) = 0;
    // The same, but returning what has come once there is any, however much
    // less than length: the framing's read-ahead.
    virtual int readSome(void* buffer, int length) { return read(buffer, length); }
    // Waits until some bytes went: a count, 0 when ended, negative on failure.
    virtual int write(const void* bytes, int length) = 0;
    // One write that never waits: -1 with errno EAGAIN when nothing can go
    // now. With TLS a write that could not finish must be repeated with the
    // same bytes.
    virtual int tryWrite(const void* bytes, int length) = 0;
    // The number a failure is reported by: savedErrno, or the TLS library's
    // own code of the last failure.
    virtual int errorNumber(int savedErrno) const = 0;
    // Ends the stream for the transport's close: waiting and later reads and
    // writes end.
    virtual void shutdown() = 0;
};
