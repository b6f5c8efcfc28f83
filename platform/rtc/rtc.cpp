/*
 * Passes frames from any thread to the sink through one pending slot: present() fills it under the
 * lock and queues a single _deliver() on the renderer's own thread, which empties it.
 */
#include "rtc.h"

#include <QMetaObject>
#include <QVideoSink>

namespace rtc {

VideoRenderer::~VideoRenderer() {
    emit aboutToBeDestroyed();
}

void VideoRenderer::setVideoSink(QVideoSink *sink) {
    if (_sink == sink)
        return;
    _sink = sink;
    emit videoSinkChanged();
}

void VideoRenderer::present(const QVideoFrame &frame) {
    {
        QMutexLocker locked(&_lock);
        _pending = frame;
        // The delivery already queued will take this newer frame: of three frames presented before
        // it runs, only the third shows.
        if (_posted)
            return;
        _posted = true;
    }
    QMetaObject::invokeMethod(this, &VideoRenderer::_deliver, Qt::QueuedConnection);
}

void VideoRenderer::clear() {
    {
        QMutexLocker locked(&_lock);
        _pending = QVideoFrame();
    }
    if (_sink)
        _sink->setVideoFrame(QVideoFrame());
    if (_frameSize.isValid()) {
        _frameSize = QSize();
        emit frameSizeChanged();
    }
}

void VideoRenderer::_deliver() {
    QVideoFrame frame;
    {
        QMutexLocker locked(&_lock);
        frame = std::move(_pending);
        _pending = QVideoFrame();
        // Reset under the lock that took the frame, so the next present() queues a delivery again.
        _posted = false;
    }
    // clear() may have emptied the slot after this delivery was queued.
    if (!frame.isValid())
        return;
    ++_shown;
    if (frame.size() != _frameSize) {
        _frameSize = frame.size();
        emit frameSizeChanged();
    }
    if (_sink)
        _sink->setVideoFrame(frame);
}

} // namespace rtc
