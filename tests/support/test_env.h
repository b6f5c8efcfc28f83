#pragma once

#include "environment.h"

#include <QTemporaryDir>

#include <memory>

// A device folder of its own for one test: support folder, settings file and downloads inside a
// temporary directory that goes away with the test.
struct TestDevice {
    std::unique_ptr<QTemporaryDir> dir = std::make_unique<QTemporaryDir>();
    QString path() const { return dir->path(); }
    Environment env() const { return Environment::inFolder(dir->path()); }
};
