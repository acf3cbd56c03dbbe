#pragma once

// Category logging under the application's subsystem name: a component's category "Plan" logs as
// "dev.kelmor.zorvane.Plan". Declare a category in a header with ZV_DECLARE_LOG_CATEGORY and define
// it once, in the component's source, with ZV_LOG_CATEGORY.
//
// Levels: errors with qCCritical, warnings about dropped input with qCWarning, the rest with
// qCInfo. Secrets (tokens) never go into a log line. Errors are logged with their description,
// for example qCCritical(lcPlan, "plan fetch failed: %s", ...).

#include <QLoggingCategory>

#define ZV_LOG_SUBSYSTEM "dev.kelmor.zorvane"

#define ZV_DECLARE_LOG_CATEGORY(name) Q_DECLARE_LOGGING_CATEGORY(name)
#define ZV_LOG_CATEGORY(name, category) Q_LOGGING_CATEGORY(name, ZV_LOG_SUBSYSTEM "." category)
