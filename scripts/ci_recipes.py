"""Reads the CI recipes in README.md (the YAML blocks marked <!-- ci recipe: NAME -->) and
writes, for the recipe named on the command line, what scripts/test-ci-recipes.sh needs to run
it here: the service's environment, its ports, the job's environment with every address of the
service replaced by one on this machine, and the job's commands as written.

    python3 scripts/ci_recipes.py README.md NAME OUTDIR PORTMAP

PORTMAP is "443=41234,8080=41235,...": the port each container port is published on here.
"""
import re
import shlex
import sys

import yaml  # Debian: python3-yaml


def block(readme, name):
    m = re.search(r"<!-- ci recipe: %s -->\n```yaml\n(.*?)\n```" % re.escape(name), readme, re.S)
    if not m:
        sys.exit("ci_recipes.py: README.md has no block marked <!-- ci recipe: %s -->" % name)
    return yaml.safe_load(m.group(1))


def github(doc):
    job = next(iter(doc["jobs"].values()))
    service = next(iter(job["services"].values()))
    # "8443:443": the runner's port 8443 is the container's 443, reached on localhost.
    hosts = {}
    for mapping in service.get("ports", []):
        host, container = str(mapping).split(":")
        hosts["localhost:" + host] = int(container)
    commands = [step["run"] for step in job["steps"] if "run" in step]
    return service.get("env", {}), job.get("env", {}), hosts, commands


def gitlab(doc):
    job = next(v for k, v in doc.items() if isinstance(v, dict) and "script" in v)
    service = job["services"][0]
    variables = job.get("variables", {})
    # A service is reached by its alias, on the container's own ports.
    hosts = {}
    for value in variables.values():
        for host, port in re.findall(r"(%s):(\d+)" % re.escape(service["alias"]), str(value)):
            hosts[host + ":" + port] = int(port)
    # The job's own set-up (installing curl into its image) is not this machine's business.
    return variables, variables, hosts, list(job["script"])


def main():
    readme, name, out, portmap = sys.argv[1:5]
    published = dict((int(a), int(b)) for a, b in (p.split("=") for p in portmap.split(",")))
    doc = block(open(readme, encoding="utf-8").read(), name)
    service_env, job_env, hosts, commands = {"github": github, "gitlab": gitlab}[name](doc)
    if not hosts or not commands:
        sys.exit("ci_recipes.py: the %s recipe names no service address or no command" % name)

    def here(value):
        value = str(value)
        for host, container in hosts.items():
            value = value.replace(host, "localhost:%d" % published[container])
        return value

    with open(out + "/service.env", "w", encoding="utf-8") as f:
        # All of them, as the CI system passes them: GitLab hands the service every variable.
        for k, v in service_env.items():
            f.write("%s=%s\n" % (k, v))
    with open(out + "/job.sh", "w", encoding="utf-8") as f:
        for k, v in job_env.items():
            f.write("export %s=%s\n" % (k, shlex.quote(here(v))))
        for c in commands:
            f.write(c.rstrip("\n") + "\n")
    print(" ".join(str(p) for p in sorted(set(hosts.values()))))


if __name__ == "__main__":
    main()
