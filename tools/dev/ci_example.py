#!/usr/bin/env python3
"""make ci-example: the CI jobs of docs/scenarios.md ("In another project's CI") run as
pasted, in a fresh clone of the repository's committed state: every `run:` of the GitHub
Actions job and every `script:` line of the GitLab job, in order, in bash with -e, then a
check that scenarios.xml holds one passing test case per file of examples/scenarios/.
usage: ci_example.py SOURCE_DIR"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

import yaml


def blocks(doc):
    """The YAML blocks of the CI section, parsed."""
    section = doc.split("## In another project's CI", 1)[1].split('\n## ', 1)[0]
    return [yaml.safe_load(b) for b in re.findall(r'```yaml\n(.*?)```', section, re.S)]


def commands(job_files):
    github, gitlab = job_files
    steps = github['jobs']['scenarios']['steps']
    cmds = [('github: ' + s.get('name', '?'), s['run']) for s in steps if 'run' in s]
    uses = [s['uses'] for s in steps if 'uses' in s]
    job = next(iter(gitlab.values()))
    cmds += [('gitlab', line) for line in job['script']]
    return cmds, uses, job


def main():
    src = os.path.abspath(sys.argv[1])
    with open(os.path.join(src, 'docs', 'scenarios.md')) as f:
        cmds, uses, gitlab_job = commands(blocks(f.read()))
    assert any(u.startswith('actions/checkout@') for u in uses), uses
    assert gitlab_job['artifacts']['reports']['junit'] == 'scenarios.xml', gitlab_job
    work = tempfile.mkdtemp(prefix='linecam-ci-example-')
    try:
        clone = os.path.join(work, 'repo')
        subprocess.run(['git', 'clone', '--quiet', src, clone], check=True)
        start = time.monotonic()
        for where, cmd in cmds:
            print('ci-example: %s: %s' % (where, cmd.strip()), flush=True)
            if os.path.exists(os.path.join(clone, 'scenarios.xml')):
                os.unlink(os.path.join(clone, 'scenarios.xml'))
            subprocess.run(['bash', '-e', '-c', cmd], cwd=clone, check=True)
            if 'junit' in cmd:
                root = ET.parse(os.path.join(clone, 'scenarios.xml')).getroot()
                cases = root.iter('testcase')
                names = sorted(os.path.basename(c.get('file')) for c in cases)
                want = sorted(n for n in os.listdir(os.path.join(clone, 'examples', 'scenarios')) if n.endswith('.yaml'))
                assert names == want, (names, want)
                bad = [c.get('name') for c in root.iter('testcase') if len(c) and c.find('failure') is not None]
                assert not bad, bad
                print('ci-example: scenarios.xml: %d test cases, all passed' % len(names), flush=True)
        print('ci-example: ok, %.0f s' % (time.monotonic() - start))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
