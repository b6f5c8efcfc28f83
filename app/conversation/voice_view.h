#pragma once

// Voice messages as the screens see them: the one player, the recorder behind the recording bar
// and the painter of waveforms.

#include "app_controller.h"
#include "calls/voice_player.h"
#include "calls/voice_recording.h"

#include <QColor>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

#include <memory>

// `VoicePlayer` in QML: the process's one player of voice messages. Messages are named by id and
// found through the controller at the moment of the call.
class VoicePlayerView : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(VoicePlayer)
    QML_SINGLETON
    Q_PROPERTY(int revision READ revision NOTIFY changed)
    Q_PROPERTY(QString current READ current NOTIFY changed)
    Q_PROPERTY(bool playing READ playing NOTIFY changed)
    Q_PROPERTY(double position READ position NOTIFY changed) // milliseconds
    // The length of the current message's file once it is loaded; 0 before.
    Q_PROPERTY(double duration READ duration NOTIFY changed)

public:
    explicit VoicePlayerView(QObject *parent = nullptr);

    int revision() const { return _revision; }
    QString current() const;
    bool playing() const;
    double position() const;
    double duration() const;

    Q_INVOKABLE void toggle(AppController *controller, const QString &messageId);
    Q_INVOKABLE void seek(AppController *controller, const QString &messageId, double totalMs,
                          double fraction);
    // "m:ss" of milliseconds.
    Q_INVOKABLE QString formatDuration(double ms) const;
    // The length of a voice message's file in milliseconds, as the file itself says, else
    // `fallbackMs` (what the message says). A received file never changes: each is read once.
    Q_INVOKABLE double lengthOf(const QString &path, double fallbackMs);

signals:
    void changed();

private:
    QPointer<VoicePlayer> _player;
    int _revision = 0;
    QHash<QString, std::optional<qint64>> _lengths;
};

// `VoiceRecorder` in QML: one recording, started as soon as the element is complete. It ends
// with recorded() or cancelled(), exactly once; an element that goes away before either cancels
// its recording.
class VoiceRecorderView : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_NAMED_ELEMENT(VoiceRecorder)
    Q_PROPERTY(AppController *controller READ controller WRITE setController NOTIFY
                   controllerChanged REQUIRED)
    Q_PROPERTY(double elapsed READ elapsed NOTIFY changed) // milliseconds
    // The newest 36 levels, the first ones 0.05 while there are fewer.
    Q_PROPERTY(QList<qreal> liveLevels READ liveLevels NOTIFY changed)

public:
    static constexpr int kLiveBars = 36;

    explicit VoiceRecorderView(QObject *parent = nullptr);
    ~VoiceRecorderView() override;

    AppController *controller() const { return _controller; }
    void setController(AppController *controller);
    double elapsed() const;
    QList<qreal> liveLevels() const;

    Q_INVOKABLE void send();
    Q_INVOKABLE void discard();

    void classBegin() override {}
    void componentComplete() override;

    const VoiceRecording *recording() const { return _recording.get(); }

signals:
    void controllerChanged();
    void changed();
    void recorded(const QString &path, double ms, const QList<qreal> &wave);
    void cancelled();

private:
    void _start();

    QPointer<AppController> _controller;
    std::unique_ptr<VoiceRecording> _recording;
    bool _complete = false;
};

// The bars of a waveform: one rounded vertical stroke per level, centred, the share up to
// `progress` in the played colour. Without levels it draws 32 bars of 0.3.
class WavePainter : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QList<qreal> levels READ levels WRITE setLevels NOTIFY levelsChanged)
    Q_PROPERTY(qreal progress READ progress WRITE setProgress NOTIFY progressChanged)
    Q_PROPERTY(QColor playedColor READ playedColor WRITE setPlayedColor NOTIFY playedColorChanged)
    Q_PROPERTY(QColor restColor READ restColor WRITE setRestColor NOTIFY restColorChanged)

public:
    explicit WavePainter(QQuickItem *parent = nullptr);

    QList<qreal> levels() const { return _levels; }
    void setLevels(const QList<qreal> &levels);
    qreal progress() const { return _progress; }
    void setProgress(qreal progress);
    QColor playedColor() const { return _playedColor; }
    void setPlayedColor(const QColor &color);
    QColor restColor() const { return _restColor; }
    void setRestColor(const QColor &color);

    void paint(QPainter *painter) override;

signals:
    void levelsChanged();
    void progressChanged();
    void playedColorChanged();
    void restColorChanged();

private:
    QList<qreal> _levels;
    qreal _progress = 0;
    QColor _playedColor;
    QColor _restColor;
};
