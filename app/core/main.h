#pragma once

#include "environment.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>

class AppController;
class QQmlApplicationEngine;

// The licences the about screen lists: a package name and its text, read when asked for.
struct LicenseEntry {
    QString package;
    std::function<QString()> text;
};
QList<LicenseEntry> &licenses();

// The root view of the app logic.
inline constexpr auto kRootView = "qrc:/Tolvia/Conversation/CorvaneApp.qml";

struct RunningApp {
    AppController *controller = nullptr;
    QQmlApplicationEngine *engine = nullptr;
};

// The entry of the app logic: staged restore, app lock, launch arguments, controller (started
// without waiting), error capture and the root view. Completes when the root view runs.
QCoro::Task<RunningApp> appMain(QStringList arguments, Environment env);
