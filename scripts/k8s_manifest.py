#!/usr/bin/env python3
"""The DaemonSet of deploy/kubernetes/ as kubectl parsed it, for scripts/k8s_test.sh.

  strict AS_WRITTEN.json TYPED.json   every field as written (kubectl label --local) must come back from
                                      kubectl's typed decoding (kubectl set env --local), which drops
                                      fields its API types do not know; exit 1 naming the ones dropped
  pick OBJECTS.json KIND              that one object of the file, as JSON
  grace OBJECTS.json                  the pod's terminationGracePeriodSeconds
  podman OBJECTS.json CONTAINER [--env K=V] [--host-path PATH=DIR] [--image IMAGE]
                                      the `podman run` arguments that run that container (an init
                                      container too) as the pod would: host namespaces, security context,
                                      limits, the ConfigMap's variables, hostPath volumes, command;
                                      NUL-separated. A field it cannot carry over is an error, so the test
                                      never runs something other than the manifest.
"""
import json
import re
import sys


def fail(text):
    sys.stderr.write(f"k8s_manifest: {text}\n")
    sys.exit(1)


def items(path):
    """The objects of a file of kubectl's JSON output: one document after another, or a List."""
    with open(path) as f:
        text = f.read()
    decoder, at, out = json.JSONDecoder(), 0, []
    while text[at:].strip():
        doc, at = decoder.raw_decode(text, at + len(text[at:]) - len(text[at:].lstrip()))
        out += doc["items"] if doc.get("kind") == "List" else [doc]
    return out


def dropped(written, typed, where=""):
    """Paths of `written` that `typed` lacks or holds with another value."""
    if isinstance(written, dict):
        if not isinstance(typed, dict):
            return [where or "."]
        out = []
        for key, value in written.items():
            if key not in typed:
                out.append(f"{where}.{key}")
            else:
                out += dropped(value, typed[key], f"{where}.{key}")
        return out
    if isinstance(written, list):
        if not isinstance(typed, list) or len(typed) < len(written):
            return [where]
        out = []
        for i, value in enumerate(written):
            out += dropped(value, typed[i], f"{where}[{i}]")
        return out
    return [] if written == typed else [f"{where} ({written!r} became {typed!r})"]


def strict(written_path, typed_path):
    typed = {(o["kind"], o["metadata"]["name"]): o for o in items(typed_path)}
    problems = []
    for o in items(written_path):
        key = (o["kind"], o["metadata"]["name"])
        if key in typed:
            problems += [f"{key[0]}/{key[1]}{p}" for p in dropped(o, typed[key])]
    if problems:
        fail("fields the API types do not take: " + ", ".join(problems))
    if not typed:
        fail("no object went through typed decoding")


def kind(objects, name):
    found = [o for o in objects if o["kind"] == name]
    if len(found) != 1:
        fail(f"want one {name}, found {len(found)}")
    return found[0]


def quantity(text, cpu):
    """A resource quantity as bytes (memory) or cores (cpu)."""
    m = re.fullmatch(r"([0-9.]+)(m|Ki|Mi|Gi|k|M|G)?", str(text))
    if not m:
        fail(f"quantity {text!r}")
    scale = {None: 1, "m": 0.001, "Ki": 1024, "Mi": 1024**2, "Gi": 1024**3, "k": 1e3, "M": 1e6, "G": 1e9}
    value = float(m.group(1)) * scale[m.group(2)]
    return f"{value:g}" if cpu else str(int(value))


KNOWN_POD = {"serviceAccountName", "automountServiceAccountToken", "hostPID", "hostNetwork", "dnsPolicy",
             "terminationGracePeriodSeconds", "tolerations", "initContainers", "containers", "volumes",
             "restartPolicy", "schedulerName", "securityContext"}
KNOWN_CONTAINER = {"name", "image", "imagePullPolicy", "command", "args", "env", "envFrom", "volumeMounts",
                   "resources", "securityContext", "terminationMessagePath", "terminationMessagePolicy"}
KNOWN_SECURITY = {"privileged", "allowPrivilegeEscalation", "readOnlyRootFilesystem", "runAsUser",
                  "capabilities", "seccompProfile"}


def podman(path, name, options):
    objects = items(path)
    pod = kind(objects, "DaemonSet")["spec"]["template"]["spec"]
    config = {o["metadata"]["name"]: o.get("data", {}) for o in objects if o["kind"] == "ConfigMap"}
    unknown = set(pod) - KNOWN_POD
    if unknown or pod.get("securityContext"):
        fail(f"pod fields not carried over: {sorted(unknown) or ['securityContext']}")
    containers = {c["name"]: c for c in pod.get("initContainers", []) + pod["containers"]}
    if name not in containers:
        fail(f"no container {name}")
    c = containers[name]
    if set(c) - KNOWN_CONTAINER:
        fail(f"container fields not carried over: {sorted(set(c) - KNOWN_CONTAINER)}")
    args = []
    if pod.get("hostPID"):
        args.append("--pid=host")
    if pod.get("hostNetwork"):
        # A pod on the host network has the node's host name too.
        args += ["--network=host", "--uts=host"]
    sc = c.get("securityContext", {})
    if set(sc) - KNOWN_SECURITY:
        fail(f"securityContext fields not carried over: {sorted(set(sc) - KNOWN_SECURITY)}")
    if sc.get("privileged"):
        args.append("--privileged")
    if sc.get("allowPrivilegeEscalation") is False:
        args.append("--security-opt=no-new-privileges")
    if sc.get("readOnlyRootFilesystem"):
        # Kubernetes mounts no writable /tmp or /run of its own either.
        args += ["--read-only", "--read-only-tmpfs=false"]
    if "runAsUser" in sc:
        args.append(f"--user={sc['runAsUser']}")
    for cap in sc.get("capabilities", {}).get("drop", []):
        args.append(f"--cap-drop={cap.lower()}")
    for cap in sc.get("capabilities", {}).get("add", []):
        args.append(f"--cap-add={cap.lower()}")
    if sc.get("seccompProfile", {}).get("type", "RuntimeDefault") != "RuntimeDefault":
        fail("only the runtime's default seccomp profile is carried over")
    limits = c.get("resources", {}).get("limits", {})
    if "memory" in limits:
        args.append(f"--memory={quantity(limits['memory'], False)}")
    if "cpu" in limits:
        args.append(f"--cpus={quantity(limits['cpu'], True)}")
    env = {}
    for source in c.get("envFrom", []):
        ref = source.get("configMapRef")
        if not ref or ref["name"] not in config:
            fail(f"envFrom {source} is not a ConfigMap of the manifest")
        env.update(config[ref["name"]])
    for e in c.get("env", []):
        if "value" not in e:
            fail(f"env {e['name']} has no plain value")
        env[e["name"]] = e["value"]
    env.update(options["env"])
    args += [f"--env={k}={v}" for k, v in env.items()]
    volumes = {v["name"]: v for v in pod.get("volumes", [])}
    for m in c.get("volumeMounts", []):
        v = volumes.get(m["name"], {})
        if set(v) != {"name", "hostPath"} or set(m) - {"name", "mountPath", "readOnly"}:
            fail(f"volume {m['name']} is not a plain hostPath mount")
        host = options["host_path"].get(v["hostPath"]["path"])
        if host is None:
            fail(f"no --host-path for {v['hostPath']['path']}")
        args.append(f"--volume={host}:{m['mountPath']}" + (":ro" if m.get("readOnly") else ""))
    if "terminationGracePeriodSeconds" in pod:
        args.append(f"--stop-timeout={pod['terminationGracePeriodSeconds']}")
    if "command" in c:
        args.append("--entrypoint=" + json.dumps(c["command"]))
    args.append(options["image"] or c["image"])
    args += c.get("args", [])
    sys.stdout.write("\0".join(args) + "\0")


def main(argv):
    if len(argv) == 3 and argv[0] == "strict":
        strict(argv[1], argv[2])
    elif len(argv) == 3 and argv[0] == "pick":
        json.dump(kind(items(argv[1]), argv[2]), sys.stdout)
    elif len(argv) == 2 and argv[0] == "grace":
        print(kind(items(argv[1]), "DaemonSet")["spec"]["template"]["spec"]["terminationGracePeriodSeconds"])
    elif len(argv) >= 3 and argv[0] == "podman":
        options = {"env": {}, "host_path": {}, "image": None}
        rest = argv[3:]
        while rest:
            if len(rest) < 2 or rest[0] not in ("--env", "--host-path", "--image"):
                fail(f"unknown argument {rest[0]}")
            flag, value, rest = rest[0], rest[1], rest[2:]
            if flag == "--image":
                options["image"] = value
            else:
                k, _, v = value.partition("=")
                options["env" if flag == "--env" else "host_path"][k] = v
        podman(argv[1], argv[2], options)
    else:
        fail("usage: see the top of this file")


if __name__ == "__main__":
    main(sys.argv[1:])
