#pragma once

// The app's own typefaces (Inter, Space Grotesk and the Material icon font), built into its
// resources and registered with Qt once per process. Theme asks for them on its creation, so
// every screen, the app's and a test's alike, draws in them.

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class AppFonts : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString iconFamily READ iconFamily CONSTANT)

public:
    explicit AppFonts(QObject *parent = nullptr);

    // Registers every face; calls after the first change nothing.
    static void registerAll();
    // The family of the icon font, "Material Icons" should it not have registered.
    static QString iconFamily();
};
