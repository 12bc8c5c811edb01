"""Runs the control component as the shell's self-test and the App Host do."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "tavrel.py")


def run(args, env_extra=None, script=SCRIPT, cwd=HERE):
    env = {k: v for k, v in os.environ.items() if k not in ("TAVREL_NO_ACQUIRE", "PYTHONPATH", "PYTHONHOME")}
    env.update(env_extra or {})
    return subprocess.run([sys.executable, script, *args], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=60)


class Version(unittest.TestCase):
    def test_names_the_python_version_and_the_folder(self):
        r = run(["--version"])
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout.strip()
        self.assertIn("python %d.%d" % sys.version_info[:2], out)
        self.assertIn(HERE, out)

    def test_folder_is_named_as_the_caller_named_it(self):
        dotted = os.path.join(HERE, "..", os.path.basename(HERE))
        r = run(["--version"], script=os.path.join(dotted, "tavrel.py"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(dotted, r.stdout)

    def test_relative_script_path_gives_an_absolute_folder(self):
        r = run(["--version"], script="tavrel.py", cwd=HERE)
        self.assertIn(" in " + HERE, r.stdout)


class EngineRequest(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.TemporaryDirectory()
        self.components = os.path.join(self.base.name, "components")

    def tearDown(self):
        self.base.cleanup()

    def engine(self, *, no_acquire, output="json"):
        args = ["components", "engine", "--backend", "cuda", "--output", output, "--components-dir", self.components]
        return run(args, {"TAVREL_NO_ACQUIRE": "1"} if no_acquire else None)

    def test_missing_engine_under_no_acquire_is_a_notice(self):
        for output in ("json", "text"):
            with self.subTest(output=output):
                r = self.engine(no_acquire=True, output=output)
                self.assertEqual(r.returncode, 5, r.stderr)
                self.assertIn("never downloads an engine", r.stdout)
                self.assertFalse(os.path.exists(self.components), "no folder is made")
                if output == "json":
                    self.assertFalse(json.loads(r.stdout)["installed"])

    def test_missing_engine_without_no_acquire_is_an_error_and_downloads_nothing(self):
        r = self.engine(no_acquire=False)
        self.assertEqual(r.returncode, 4)
        self.assertNotIn("never downloads an engine", r.stdout)
        self.assertFalse(os.path.exists(self.components))

    def test_installed_engine_is_reported(self):
        folder = os.path.join(self.components, "engines", "cuda")
        os.makedirs(folder)
        with open(os.path.join(folder, "engine.json"), "w") as f:
            f.write("{}")
        r = self.engine(no_acquire=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout), {"backend": "cuda", "installed": True, "path": folder})

    def test_bad_arguments_are_usage_errors(self):
        for args in ([], ["components"], ["components", "engine", "--backend", "cuda"],
                     ["components", "engine", "--backend", "tpu", "--components-dir", self.components]):
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual(r.returncode, 2, r.stdout)
                self.assertIn("usage:", r.stderr)


if __name__ == "__main__":
    unittest.main()
