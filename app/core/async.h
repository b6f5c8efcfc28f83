#pragma once

#include <QCoro/QCoroTask>
#include <QString>

// Runs a task without waiting for it. The task keeps running on its own; whatever it throws goes
// to the error capture (errors.log and the activity log) instead of vanishing.
void spawn(QCoro::Task<> task, QString context = QStringLiteral("Uncaught error"));

// The text of an exception that a catch (...) block holds.
QString describeCurrentException();
