#pragma once

#include <QString>

#include <string>

// The two one-way uploads to the default test manager host, independent of the link's state and
// login; both go through the manager connection's HTTP client, and their replies are not read.

// Usage tracking: posts E1("<uxTracking>" + text + "</uxTracking>") to the usage tracker and
// returns at once. GUI thread (it is called for every record of module UX).
void BeginSendToUxTracker(const char* text);

// Posts the feedback and waits, processing events, until the reply has finished and at least
// 2 s have passed, or 20 s at most.
void SendFeedbackToServer(const char* rating, const QString& whatYouLike,
                          const QString& whatNeedsToBeImproved, const QString& email);

// The feedback request's body (plain XML, texts escaped).
std::string BuildFeedbackXml(const char* rating, const QString& whatYouLike,
                             const QString& whatNeedsToBeImproved, const QString& email);
