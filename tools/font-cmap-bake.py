#!/usr/bin/python3
"""Points a font's characters straight at the glyphs that some of its
substitution features would draw for them.

A PDF printed through cairo finds each glyph's character by looking the glyph
up in the font's cmap; a glyph that only a substitution reaches has no entry
there and drops out of the PDF's text layer ("lille 10" comes out "i e1").
Baking a substitution into the cmap draws the same glyph and keeps it
searchable.

    font-cmap-bake.py IN OUT FEATURE...

For "rvrn" only what the font's feature variations substitute the same way
everywhere in its design space is baked; any other feature is baked as its
single substitutions stand.
"""

import itertools
import sys

from fontTools.ttLib import TTFont


def single_mapping(gsub, lookup_indices):
    mapping = {}
    for index in lookup_indices:
        lookup = gsub.LookupList.Lookup[index]
        for sub in lookup.SubTable:
            if lookup.LookupType == 7:
                sub = sub.ExtSubTable
            if getattr(sub, "LookupType", lookup.LookupType) == 1 and hasattr(sub, "mapping"):
                for src, dst in sub.mapping.items():
                    mapping.setdefault(src, dst)
    return mapping


def feature_lookups(gsub, tag):
    out = []
    for record in gsub.FeatureList.FeatureRecord:
        if record.FeatureTag == tag:
            out.append((record, list(record.Feature.LookupListIndex)))
    return out


def axis_range(axis):
    low = -1.0 if axis.minValue < axis.defaultValue else 0.0
    high = 1.0 if axis.maxValue > axis.defaultValue else 0.0
    return low, high


def variation_mapping(font, gsub, tag):
    """src -> dst for what the feature gives at every point of the design space."""
    records = feature_lookups(gsub, tag)
    if not records:
        return {}
    feature_indices = {id(r.Feature): i for i, r in enumerate(gsub.FeatureList.FeatureRecord)}
    variations = getattr(gsub, "FeatureVariations", None)
    axes = font["fvar"].axes if "fvar" in font else []
    conditioned = sorted(
        {c.AxisIndex for v in (variations.FeatureVariationRecord if variations else []) for c in v.ConditionSet.ConditionTable}
    )
    grids = []
    for a in conditioned:
        low, high = axis_range(axes[a])
        steps = 200
        grids.append([low + (high - low) * i / steps for i in range(steps + 1)])
    common = None
    for point in itertools.product(*grids) if grids else [()]:
        where = dict(zip(conditioned, point))
        lookups = {feature_indices[id(r.Feature)]: idx for r, idx in records}
        for variation in variations.FeatureVariationRecord if variations else []:
            if all(c.FilterRangeMinValue <= where.get(c.AxisIndex, 0.0) <= c.FilterRangeMaxValue for c in variation.ConditionSet.ConditionTable):
                for sub in variation.FeatureTableSubstitution.SubstitutionRecord:
                    if sub.FeatureIndex in lookups:
                        lookups[sub.FeatureIndex] = list(sub.Feature.LookupListIndex)
                break
        mapping = {}
        for idx in lookups.values():
            for src, dst in single_mapping(gsub, idx).items():
                mapping.setdefault(src, dst)
        common = mapping if common is None else {s: d for s, d in common.items() if mapping.get(s) == d}
    return common or {}


def main(argv):
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    source, target, features = argv[1], argv[2], argv[3:]
    font = TTFont(source)
    if "GSUB" not in font:
        font.save(target)
        return 0
    gsub = font["GSUB"].table
    mapping = {}
    for tag in features:
        if tag == "rvrn":
            found = variation_mapping(font, gsub, tag)
        else:
            found = {}
            for _, idx in feature_lookups(gsub, tag):
                for src, dst in single_mapping(gsub, idx).items():
                    found.setdefault(src, dst)
        for src, dst in found.items():
            mapping.setdefault(src, dst)
    for table in font["cmap"].tables:
        if not table.isUnicode():
            continue
        for code, glyph in list(table.cmap.items()):
            if glyph in mapping:
                table.cmap[code] = mapping[glyph]
    font.save(target)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
