"""How kit/check words what it found: lists, paths to copy into a shell, and targets, a Python
version on an architecture each, in few words."""


def dotted(version):
    return "{}.{}".format(*version)


def quoted(path):
    """`path` as a shell word, in single quotes, for a command to copy."""
    return "'" + path.replace("'", "'\\''") + "'"


def listed(items, conjunction="and"):
    items = list(items)
    if len(items) <= 1:
        return "".join(items)
    return ", ".join(items[:-1]) + " " + conjunction + " " + items[-1]


def few(names, shown=3):
    """Some names, and how many more there are."""
    names = list(names)
    if len(names) <= shown + 1:
        return listed(names)
    return "{} and {} more".format(", ".join(names[:shown]), len(names) - shown)


def plural(count, word):
    return "{} {}{}".format(count, word, "" if count == 1 else "s")


def runs(chosen, among):
    """`chosen` as runs of those that follow each other in the sorted `among`, as pairs of
    indexes into it."""
    order = sorted(among)
    found = []
    for index, item in enumerate(order):
        if item not in chosen:
            continue
        if found and found[-1][1] == index - 1:
            found[-1][1] = index
        else:
            found.append([index, index])
    return order, found


def version_runs(versions, among):
    """`versions` as runs of those that follow each other in `among`: "3.6–3.10 and 3.12"."""
    order, found = runs(versions, among)
    items = []
    for start, end in found:
        if end - start >= 2:
            items.append("{}\u2013{}".format(dotted(order[start]), dotted(order[end])))
        else:
            items += [dotted(order[index]) for index in range(start, end + 1)]
    return listed(items)


def by_arches(targets):
    """The versions of `targets` grouped by the architectures that each has, as
    [(arches, [version...])], in the order of their first versions."""
    held = {}
    for version, arch in targets:
        held.setdefault(version, set()).add(arch)
    groups = []
    for version in sorted(held):
        these = frozenset(held[version])
        for group in groups:
            if group[0] == these:
                group[1].append(version)
                break
        else:
            groups.append((these, [version]))
    return groups


def described(targets, versions, arches, preposition="on"):
    """Targets, (version, arch) pairs of those checked, in few words: "on Python 3.6–3.10, all
    architectures", "on aarch64 and armv7l"."""
    pieces = []
    for these, group in by_arches(targets):
        on = listed(arch for arch in arches if arch in these)
        python = "Python " + version_runs(group, versions)
        if len(arches) == 1:
            pieces.append(python)
        elif these == set(arches):
            pieces.append("{}, all architectures".format(python))
        elif set(group) == set(versions):
            pieces.append(on)
        else:
            pieces.append("{} on {}".format(python, on))
    pieces = [preposition + " " + piece for piece in pieces]
    if any("," in piece for piece in pieces):
        return ", and ".join(pieces)
    return listed(pieces)
