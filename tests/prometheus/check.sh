#!/bin/sh
# The shipped Prometheus files as an operator installs them: the scrape
# configuration and the alert rules load, and every alert passes its unit
# tests with fixed series. Needs promtool (Debian package prometheus).
# Usage: check.sh DIR (the folder holding prometheus.yml and the rules)
set -eu
dir=${1:?usage: check.sh DIR}
promtool=${PROMTOOL:-promtool}
cd "$dir"
"$promtool" check config prometheus.yml
"$promtool" check rules velmora-alerts.yml
"$promtool" test rules velmora-alerts.test.yml
