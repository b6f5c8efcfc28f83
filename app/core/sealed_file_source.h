#pragma once

#include "byte_stream.h"
#include "file_copy.h"
#include "secure.h"

#include <QObject>

#include <functional>
#include <memory>

// A file from an offset to its end as a sealed stream, read and sealed on two worker threads
// (each with its own cipher context, taking alternate pieces) so that the event loop only hands
// the sealed chunks on. The bytes are those of
// DeviceKeys::sealStream() over a FileSource of the same file: the header, then one chunk per
// 64 KiB of the length the file had when the source was made, the last one flagged.
//
// The chunks come in pieces of up to 16 (a MiB), and the worker stays at most a few pieces ahead
// of the reader, so a slow receiver holds the file back instead of filling memory. onPiece hears
// the plaintext length of each piece as it is handed on. A file that cannot be opened fails at
// construction, one that cannot be read or ends early fails next() with FileError, as a
// FileSource does. Cancelling or destroying the source stops the worker; the destructor waits
// for it, which takes at most one piece's work.
//
// With `growth`, the file is a copy still being made: its length is the one the copy will have,
// and each piece is read once the copy has got past it, so the stream goes out as the copy grows.
//
// A small whole file (up to kInlineBytes) is read and sealed on the caller's thread when its
// first chunk is asked for: that takes microseconds, while starting and joining the workers
// cost more than the whole file's work, many thousand times over in a folder of small files.
class SealedFileSource : public ByteSource {
public:
    SealedFileSource(std::unique_ptr<StreamSealer> sealer, QString path, qint64 offset,
                     std::function<void(qint64)> onPiece = {},
                     std::shared_ptr<GrowingFile> growth = nullptr);
    ~SealedFileSource() override;
    qint64 length() const { return _length; } // plaintext bytes from the offset to the end
    static constexpr qint64 kInlineBytes = 256 * 1024;
    QCoro::Task<std::optional<QByteArray>> next() override;
    void cancel() override;

    struct Pipe;

private:
    void _sealHere();

    qint64 _length = 0;
    // A small file's sealer and place until it is sealed here.
    std::unique_ptr<StreamSealer> _sealer;
    QString _path;
    qint64 _offset = 0;
    std::function<void(qint64)> _onPiece;
    // Lives on the reader's thread: the worker's wake-ups are run there, and go with it.
    std::unique_ptr<QObject> _wake;
    std::shared_ptr<Pipe> _pipe;
};
