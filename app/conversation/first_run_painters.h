#pragma once

// The painters of the first-run views: the splash's pop of dot, rings and people, and the five
// animated scenes of the intro tour. Everything is drawn from a few shapes and line icons on each
// frame; a painter schedules a repaint only when one of its inputs changed, so the animations
// that drive them (in QML, on the render loop's clock) cost nothing else on the main thread.

#include <QColor>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

// The curves the views share: the same names as the easing curves of QML's animations.
namespace curves {
double easeOutBack(double t);
double easeOutCubic(double t);
double easeInOutCubic(double t);
double easeOut(double t);
} // namespace curves

// The splash's central dot, rings and people. `intro` runs once from 0 to 1 (1100 ms), `rings`
// repeats from 0 to 1 (1800 ms).
class SplashPainter : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(double intro READ intro WRITE setIntro NOTIFY introChanged)
    Q_PROPERTY(double rings READ rings WRITE setRings NOTIFY ringsChanged)
    // The pop of the centre: the intro through an ease-out-back curve over its first 35 %.
    Q_PROPERTY(double pop READ pop NOTIFY introChanged)
    // The radius of the centre dot in px; it overshoots 11 briefly before it settles.
    Q_PROPERTY(double centreRadius READ centreRadius NOTIFY introChanged)

public:
    explicit SplashPainter(QQuickItem *parent = nullptr);

    double intro() const { return _intro; }
    void setIntro(double value);
    double rings() const { return _rings; }
    void setRings(double value);
    double pop() const;
    double centreRadius() const { return 11 * pop(); }

    void paint(QPainter *painter) override;

signals:
    void introChanged();
    void ringsChanged();

private:
    double _intro = 0;
    double _rings = 0;
};

// One scene of the intro tour, drawn in its square for the cycle position `t` (0 to 1).
class TourScene : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int scene READ scene WRITE setScene NOTIFY inkChanged)
    Q_PROPERTY(double t READ t WRITE setT NOTIFY tChanged)
    Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY inkChanged)
    Q_PROPERTY(QColor card READ card WRITE setCard NOTIFY inkChanged)
    Q_PROPERTY(QColor line READ line WRITE setLine NOTIFY inkChanged)
    Q_PROPERTY(QColor muted READ muted WRITE setMuted NOTIFY inkChanged)
    Q_PROPERTY(QColor text READ text WRITE setText NOTIFY inkChanged)

public:
    enum Scene { Local, Talk, Files, Relay, Privacy };
    Q_ENUM(Scene)

    explicit TourScene(QQuickItem *parent = nullptr);

    int scene() const { return _scene; }
    void setScene(int value);
    double t() const { return _t; }
    void setT(double value);
    bool dark() const { return _dark; }
    void setDark(bool value);
    QColor card() const { return _card; }
    void setCard(const QColor &value);
    QColor line() const { return _line; }
    void setLine(const QColor &value);
    QColor muted() const { return _muted; }
    void setMuted(const QColor &value);
    QColor text() const { return _text; }
    void setText(const QColor &value);

    void paint(QPainter *painter) override;

signals:
    void tChanged();
    void inkChanged();

private:
    void setColour(QColor &field, const QColor &value);

    int _scene = Local;
    double _t = 0;
    bool _dark = true;
    QColor _card{0xFF121817};
    QColor _line{0xFF222C2A};
    QColor _muted{0xFF9AA7A3};
    QColor _text{0xFFECF2EF};
};
