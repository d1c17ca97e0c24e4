"""The command blocks of README.md and docs/: the lines indented by four spaces, as a reader
copies them, grouped by the "## " section they stand in."""


def section_blocks(path, heading):
    """The blocks of the section `## <heading>` of the page, each a list of lines."""
    blocks, inside, in_block = [], False, False
    with open(path) as page:
        for line in page.read().splitlines():
            if line.startswith("## "):
                inside, in_block = line == "## " + heading, False
            elif not inside:
                continue
            elif line.startswith("    "):
                if not in_block:
                    blocks.append([])
                    in_block = True
                blocks[-1].append(line[4:])
            elif line:
                in_block = False
    return blocks
