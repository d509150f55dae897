// Words shown on both screens while a device is being linked.
#pragma once

#include <array>
#include <string_view>

namespace qv {

// Holds exactly 256 words, so any value from 0 to 255, such as one random byte, picks a word with
// no remainder or bias. std::array fills missing initializers with empty views, so a shortened
// list would still compile and would show blank words; keep the count at 256 when editing, and
// since both linked screens show these words, their order must stay the same on each side.
inline constexpr std::array<std::string_view, 256> kLinkWords = {
    "acorn",   "actor",   "album",   "amber",   "anchor",  "angle",   "apple",    "apron",
    "arrow",   "atlas",   "badge",   "bagel",   "baker",   "bamboo",  "banjo",    "barrel",
    "basil",   "basket",  "beach",   "beacon",  "beard",   "berry",   "bison",    "blade",
    "blanket", "bloom",   "bottle",  "brave",   "bread",   "brick",   "bridge",   "brook",
    "brush",   "bucket",  "bugle",   "butter",  "button",  "cabin",   "cactus",   "camel",
    "candle",  "canoe",   "canyon",  "carpet",  "carrot",  "castle",  "cedar",    "cello",
    "chalk",   "cherry",  "chess",   "chimney", "cider",   "circle",  "citrus",   "clock",
    "cloud",   "clover",  "coast",   "cobra",   "cocoa",   "comet",   "coral",    "cotton",
    "cradle",  "crane",   "crayon",  "cricket", "crown",   "crystal", "cupcake",  "curtain",
    "daisy",   "dancer",  "delta",   "desert",  "diamond", "dingo",   "dolphin",  "donkey",
    "dragon",  "drum",    "eagle",   "easel",   "echo",    "elbow",   "ember",    "engine",
    "falcon",  "feather", "fern",    "fiddle",  "field",   "fig",     "flame",    "flute",
    "forest",  "fossil",  "fox",     "frost",   "galaxy",  "garden",  "garlic",   "gecko",
    "ginger",  "glacier", "globe",   "goose",   "grape",   "gravel",  "guitar",   "hammer",
    "harbor",  "harp",    "hazel",   "helmet",  "heron",   "hickory", "honey",    "horizon",
    "hornet",  "igloo",   "island",  "ivory",   "jacket",  "jaguar",  "jasmine",  "jelly",
    "jigsaw",  "jungle",  "kayak",   "kettle",  "kitten",  "koala",   "ladder",   "lagoon",
    "lantern", "lemon",   "lily",    "linen",   "lion",    "lizard",  "llama",    "lobster",
    "locket",  "lotus",   "magnet",  "mango",   "maple",   "marble",  "meadow",   "melon",
    "meteor",  "mint",    "mirror",  "mitten",  "monkey",  "moose",   "mosaic",   "muffin",
    "mustard", "napkin",  "nectar",  "needle",  "noodle",  "nutmeg",  "oasis",    "ocean",
    "olive",   "onion",   "orbit",   "orchid",  "otter",   "owl",     "oyster",   "paddle",
    "panda",   "papaya",  "parrot",  "peach",   "pebble",  "pepper",  "piano",    "pickle",
    "pillow",  "pine",    "planet",  "plum",    "pocket",  "pony",    "poppy",    "potato",
    "prism",   "puffin",  "pumpkin", "puzzle",  "quartz",  "quill",   "rabbit",   "radish",
    "raven",   "ribbon",  "river",   "robin",   "rocket",  "saddle",  "salmon",   "sandal",
    "satin",   "scarf",   "shadow",  "shell",   "silver",  "sketch",  "sled",     "slipper",
    "spoon",   "sprout",  "squash",  "statue",  "stone",   "sugar",   "summit",   "sunset",
    "swan",    "tablet",  "tango",   "teapot",  "thistle", "thunder", "tiger",    "timber",
    "tomato",  "topaz",   "torch",   "tulip",   "tunnel",  "turtle",  "umbrella", "valley",
    "velvet",  "violin",  "volcano", "waffle",  "walnut",  "walrus",  "wander",   "wheat",
    "whistle", "willow",  "window",  "winter",  "wizard",  "yarn",    "yogurt",   "zebra",
};

}  // namespace qv
