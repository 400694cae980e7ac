#!/usr/bin/env python3
"""Holds docs/openapi.yaml and docs/schemas to the service.

  docs_check.py examples DOCS_DIR
      Every schema is valid JSON Schema 2020-12 and each of its examples passes it.
  docs_check.py routes DOCS_DIR ROUTE_LIST_BINARY
      The document's paths are exactly the route tables the binary prints.
  docs_check.py contract DOCS_DIR LOG_DIR
      Every answer and relay message the tests wrote to LOG_DIR/*.jsonl passes the
      document's schema for it (see tests/support/contract_log.hpp).

Exit status 0 when all holds, 1 otherwise (each fault on a line of its own).
"""

import collections
import json
import pathlib
import subprocess
import sys

import jsonschema
import yaml

METHODS = ("get", "put", "post", "delete", "patch", "head", "options", "trace")
# Which listener an operation's tag puts it on.
LISTENER_OF_TAG = {"Client API": "client", "Admin console": "admin"}


class Document:
    """docs/openapi.yaml and docs/schemas, loaded."""

    def __init__(self, docs_dir):
        docs = pathlib.Path(docs_dir)
        self.api = yaml.safe_load((docs / "openapi.yaml").read_text(encoding="utf-8"))
        self.schemas = {}
        for path in sorted((docs / "schemas").glob("*.schema.json")):
            self.schemas[path.name] = json.loads(path.read_text(encoding="utf-8"))
        self._store = {s["$id"]: s for s in self.schemas.values()}

    def api_validator(self, schema):
        # The document's references point into its components ("#/components/...");
        # carried along, they resolve without a resolver of any jsonschema version.
        return jsonschema.Draft202012Validator(dict(schema, components=self.api["components"]))

    def relay_validator(self, schema):
        try:  # jsonschema 4.18 and later
            from referencing import Registry
            from referencing.jsonschema import DRAFT202012
        except ImportError:  # Debian 12's python3-jsonschema
            resolver = jsonschema.RefResolver(base_uri=schema["$id"], referrer=schema,
                                              store=self._store)
            return jsonschema.Draft202012Validator(schema, resolver=resolver)
        registry = Registry().with_resources(
            (uri, DRAFT202012.create_resource(s)) for uri, s in self._store.items())
        return jsonschema.Draft202012Validator(schema, registry=registry)

    def message_schemas(self, direction):
        """Message type -> schema, for one direction ("client" or "server")."""
        out = {}
        for schema in self.schemas.values():
            if schema.get("x-direction") == direction:
                out[schema["title"]] = schema
        return out

    def operations(self):
        """(listener, METHOD, path, operation) of every operation."""
        for path, item in self.api["paths"].items():
            for method in METHODS:
                op = item.get(method)
                if op is None:
                    continue
                listeners = {LISTENER_OF_TAG.get(t) for t in op.get("tags", [])}
                listeners.discard(None)
                yield (listeners.pop() if len(listeners) == 1 else None), method.upper(), path, op

    def resolve(self, node):
        """A response (or other object) with its top-level $ref followed."""
        while isinstance(node, dict) and "$ref" in node and node["$ref"].startswith("#/"):
            target = self.api
            for part in node["$ref"][2:].split("/"):
                target = target[part.replace("~1", "/").replace("~0", "~")]
            node = target
        return node


def errors_of(validator, instance):
    return ["%s: %s" % ("/".join(str(p) for p in e.absolute_path) or "(top)", e.message)
            for e in validator.iter_errors(instance)]


def lower_keys(value):
    """The relay and the JSON reader match keys without regard to letter case."""
    if isinstance(value, dict):
        return {k.lower(): v for k, v in value.items()}
    return value


# ---------------------------------------------------------------- examples

def check_examples(doc):
    faults = []
    for name, schema in doc.schemas.items():
        try:
            jsonschema.Draft202012Validator.check_schema(schema)
        except jsonschema.SchemaError as e:
            faults.append("%s: not a valid schema: %s" % (name, e.message))
            continue
        direction = schema.get("x-direction")
        if direction is not None:
            if name != schema["title"] + ".schema.json":
                faults.append("%s: the title must be the message type %r" % (name, schema["title"]))
            if not schema.get("examples"):
                faults.append("%s: a message schema needs examples" % name)
        validator = doc.relay_validator(schema)
        for i, example in enumerate(schema.get("examples", [])):
            for err in errors_of(validator, example):
                faults.append("%s: example %d: %s" % (name, i, err))
            if direction is not None and example.get("type") != schema["title"]:
                faults.append("%s: example %d is of type %r" % (name, i, example.get("type")))
    for name, schema in doc.api["components"]["schemas"].items():
        validator = doc.api_validator(schema)
        for i, example in enumerate(schema.get("examples", [])):
            for err in errors_of(validator, example):
                faults.append("openapi.yaml components/schemas/%s: example %d: %s" % (name, i, err))
    return faults, "%d relay schemas, %d component schemas" % (
        len(doc.schemas), len(doc.api["components"]["schemas"]))


# ------------------------------------------------------------------ routes

def check_routes(doc, route_list_binary):
    listed = json.loads(subprocess.run([route_list_binary], check=True, capture_output=True,
                                       text=True).stdout)
    faults = []
    documented = collections.defaultdict(set)
    page_files = set()
    for listener, method, path, op in doc.operations():
        if listener is None:
            faults.append("%s %s: tag it with one listener (%s)" % (
                method, path, ", ".join(LISTENER_OF_TAG)))
            continue
        if method == "HEAD":
            faults.append("HEAD %s: the router answers HEAD for every GET; leave it out" % path)
            continue
        if op.get("x-velmora-page-file"):
            page_files.add((listener, method, path))
            continue
        documented[listener].add((method, path))
    for listener, table in listed.items():
        served = {(m, p) for m, p in table["routes"]}
        for method, path in sorted(served - documented[listener]):
            faults.append("%s listener: %s %s is served but not in the document" % (
                listener, method, path))
        for method, path in sorted(documented[listener] - served):
            faults.append("%s listener: %s %s is in the document but not served" % (
                listener, method, path))
    for listener, method, path in sorted(page_files):
        table = listed.get(listener, {"routes": [], "get_fallback": False})
        if method != "GET" or not table["get_fallback"]:
            faults.append("%s %s: a page file is a GET answered by the %s listener's fallback, "
                          "which it lacks" % (method, path, listener))
        elif [method, path] in table["routes"]:
            faults.append("%s %s: marked a page file but routed on its own" % (method, path))
    for listener in documented:
        if listener not in listed:
            faults.append("%s listener: documented, but the binary lists no such table" % listener)
    return faults, ", ".join("%s: %d routes" % (k, len(v["routes"])) for k, v in listed.items())


# ---------------------------------------------------------------- contract

class ContractCheck:
    def __init__(self, doc):
        self.doc = doc
        self.faults = []
        self.seen = collections.Counter()
        self.foreign = 0
        self.header_validators = {k: doc.api_validator(v)
                                  for k, v in doc.api["x-answer-headers"].items()}
        self.server_messages = {t: doc.relay_validator(s)
                                for t, s in doc.message_schemas("server").items()}
        self.client_messages = {t: doc.relay_validator(s)
                                for t, s in doc.message_schemas("client").items()}
        self.paths = {}
        for listener, method, path, op in doc.operations():
            self.paths.setdefault(path, {})[method] = (listener, op)

    def fault(self, where, text):
        self.faults.append("%s: %s" % (where, text))

    def carries_service_headers(self, headers):
        return any(not list(v.iter_errors(headers)) for v in self.header_validators.values())

    # -- HTTP answers

    def http(self, where, r):
        method = r["method"].upper()
        path = r["target"].split("?", 1)[0]
        status = str(r["status"])
        headers = r["headers"]
        content_type = headers.get("content-type", "")
        is_json = content_type.startswith("application/json")
        ops = self.paths.get(path)
        if ops is None:
            if not self.carries_service_headers(headers):
                self.foreign += 1  # another server the tests talk to (Prometheus, a proxy)
            elif is_json:
                self.fault(where, "%s %s answered %s with JSON, and the document has no such path"
                           % (method, path, status))
            return
        found = ops.get("GET" if method == "HEAD" else method)
        if found is None:
            if is_json:
                self.fault(where, "%s %s answered %s with JSON, and the document has no %s for it"
                           % (method, path, status, method))
            return
        listener, op = found
        response = self.doc.resolve(op.get("responses", {}).get(status))
        media = (response or {}).get("content", {})
        declared = content_type in media or (is_json and "application/json" in media)
        if not declared:
            # The router's 405 and the HTTP layer's plain-text refusals are not
            # the route's; answers without the service's headers are a proxy's.
            if is_json:
                self.fault(where, "%s %s answered %s with JSON; the document gives no JSON "
                           "answer for that status" % (method, path, status))
            return
        key = "%s %s %s" % (method, path, status)
        self.seen[key] += 1
        for err in errors_of(self.header_validators[listener], headers):
            self.fault(where, "%s: the %s listener's headers: %s" % (key, listener, err))
        for name, header in (response.get("headers") or {}).items():
            header = self.doc.resolve(header)
            value = headers.get(name.lower())
            if value is None:
                if header.get("required"):
                    self.fault(where, "%s: no %s header" % (key, name))
                continue
            for err in errors_of(self.doc.api_validator(header.get("schema", {})), value):
                self.fault(where, "%s: header %s: %s" % (key, name, err))
        if is_json and method != "HEAD":
            if "body" not in r:
                return  # too long to be recorded
            try:
                body = json.loads(r["body"])
            except ValueError as e:
                self.fault(where, "%s: the body is not JSON: %s" % (key, e))
                return
            schema = media.get("application/json", media.get(content_type, {})).get("schema", {})
            for err in errors_of(self.doc.api_validator(schema), body):
                self.fault(where, "%s: %s" % (key, err))
        if status.startswith("2") and "request_body" in r:
            self.accepted_request(where, key, op, r["request_body"])

    def accepted_request(self, where, key, op, text):
        body = self.doc.resolve(op.get("requestBody"))
        if body is None:
            return  # the route reads no body
        try:
            value = lower_keys(json.loads(text))
        except ValueError:
            return  # accepted without reading it
        schema = body.get("content", {}).get("application/json", {}).get("schema", {})
        for err in errors_of(self.doc.api_validator(schema), value):
            self.fault(where, "%s: the service accepted a request body the document refuses: %s"
                       % (key, err))

    # -- relay messages

    TERMINAL = {"stopped", "quota_exhausted", "error"}

    def relay(self, conn, records):
        """One connection's messages, in the order the test sent and read them."""
        server = [(i, w, r) for i, (w, r) in enumerate(records) if r["dir"] == "server"]
        for n, (i, where, r) in enumerate(server):
            if "text" not in r:
                self.fault(where, "the relay sent a binary message; it sends text only")
                continue
            try:
                message = json.loads(r["text"])
            except ValueError as e:
                self.fault(where, "a relay message that is not JSON: %s" % e)
                continue
            kind = message.get("type") if isinstance(message, dict) else None
            validator = self.server_messages.get(kind)
            if validator is None:
                self.fault(where, "relay message of type %r: no schema in docs/schemas" % kind)
                continue
            self.seen["relay %s" % kind] += 1
            for err in errors_of(validator, message):
                self.fault(where, "relay %s: %s" % (kind, err))
            if n == 0 and kind not in ("ready", "error"):
                self.fault(where, "the relay's first message is %r, not ready or error" % kind)
            if kind in self.TERMINAL and n + 1 < len(server):
                self.fault(server[n + 1][1], "a relay message after %r, which ends the relay" % kind)
        self.client_texts(records)

    def client_texts(self, records):
        # The first client text is the start message; the first one after it
        # is read as a control message. A message the relay accepted must pass
        # its schema; one it refused must not (the schema is the relay's rule).
        texts = [(i, w, r) for i, (w, r) in enumerate(records)
                 if r["dir"] == "client" and "text" in r]
        for n, (i, where, r) in enumerate(texts[:2]):
            expected = "start" if n == 0 else "stop"
            refusal = "invalid_start" if n == 0 else "invalid_control"
            answers = []
            for _, rec in records[i + 1:]:
                if rec["dir"] == "server" and "text" in rec:
                    try:
                        answers.append(json.loads(rec["text"]))
                    except ValueError:
                        answers.append(None)
            answers = [a for a in answers if isinstance(a, dict)]
            if n == 0:
                if not answers:
                    continue
                refused = answers[0] == {"code": refusal, "type": "error"}
                accepted = not refused
            else:
                refused = {"code": refusal, "type": "error"} in answers
                accepted = any(a.get("type") == "stopped" for a in answers)
            try:
                value = lower_keys(json.loads(r["text"]))
            except ValueError:
                value = None
            if value is None and not refused and accepted:
                self.fault(where, "the relay accepted a %s message that is not JSON" % expected)
                continue
            failures = errors_of(self.client_messages[expected], value)
            key = "client %s %s" % (expected, "accepted" if accepted else
                                    "refused" if refused else "unanswered")
            self.seen[key] += 1
            if accepted and failures:
                self.fault(where, "the relay accepted a %s message its schema refuses: %s (%s)"
                           % (expected, r["text"], "; ".join(failures)))
            if refused and not failures:
                self.fault(where, "the relay refused a %s message its schema accepts: %s"
                           % (expected, r["text"]))


def check_contract(doc, log_dir):
    check = ContractCheck(doc)
    logs = sorted(pathlib.Path(log_dir).glob("*.jsonl"))
    if not logs:
        return ["%s: no recorded answers (run the tests that record them first)" % log_dir], ""
    connections = collections.OrderedDict()
    count = 0
    for log in logs:
        for lineno, line in enumerate(log.read_text(encoding="utf-8").splitlines(), 1):
            where = "%s:%d" % (log.name, lineno)
            try:
                r = json.loads(line)
            except ValueError:
                check.fault(where, "not a JSON line (a test binary cut off while writing?)")
                continue
            count += 1
            if r["kind"] == "http":
                check.http(where, r)
            else:
                connections.setdefault((log.name, r["conn"]), []).append((where, r))
    for conn, records in connections.items():
        check.relay(conn, records)
    lines = ["%6d  %s" % (n, k) for k, n in sorted(check.seen.items())]
    summary = "%d records in %d files, %d relay connections, %d answers of other servers\n%s" % (
        count, len(logs), len(connections), check.foreign, "\n".join(lines))
    return check.faults, summary


def main(argv):
    if len(argv) < 3 or argv[1] not in ("examples", "routes", "contract"):
        print(__doc__, file=sys.stderr)
        return 2
    doc = Document(argv[2])
    if argv[1] == "examples":
        faults, summary = check_examples(doc)
    elif argv[1] == "routes":
        faults, summary = check_routes(doc, argv[3])
    else:
        faults, summary = check_contract(doc, argv[3])
    print(summary)
    for f in faults:
        print("FAULT " + f)
    print("%s: %d faults" % (argv[1], len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
