#!/usr/bin/python3
"""Reads one mail as a receiving mail program would, with Python's email
package, and prints what the mailer tests check, one "key=value" a line:

  defects         number of format defects found in the message and its headers
  defect_list     what they are
  dates, ids      how many Date and Message-ID headers there are
  date_skew_s     seconds between the Date header and now
  message_id      the Message-ID header
  from, to, subject   the decoded headers
  content_type, charset, multipart
  body            the decoded body, line feeds written as \\n
"""

import datetime
import email
import email.policy
import sys

with open(sys.argv[1], "rb") as f:
    msg = email.message_from_bytes(f.read(), policy=email.policy.default)

defects = list(msg.defects)
for name, value in msg.items():
    defects += [f"{name}: {d}" for d in getattr(value, "defects", ())]
for part in msg.walk():
    if part is not msg:
        defects += part.defects

out = {
    "defects": len(defects),
    "defect_list": "; ".join(str(d) for d in defects),
    "dates": len(msg.get_all("Date", [])),
    "ids": len(msg.get_all("Message-ID", [])),
    "message_id": msg.get("Message-ID", ""),
    "from": msg.get("From", ""),
    "to": msg.get("To", ""),
    "subject": msg.get("Subject", ""),
    "content_type": msg.get_content_type(),
    "charset": msg.get_content_charset() or "",
    "multipart": int(msg.is_multipart()),
    "body": msg.get_content().replace("\n", "\\n") if not msg.is_multipart() else "",
}
date = msg.get("Date")
if date is not None and date.datetime is not None and date.datetime.tzinfo is not None:
    now = datetime.datetime.now(datetime.timezone.utc)
    out["date_skew_s"] = int(abs((now - date.datetime).total_seconds()))
for key, value in out.items():
    print(f"{key}={value}")
