#version 450
// Built-in inputs that count as components, and samplers at several units.
layout(location = 0) in vec3 normal;
layout(location = 3) in float shade;
layout(set = 0, binding = 1) uniform sampler2D first;
layout(set = 0, binding = 4) uniform sampler2D second;
layout(location = 0) out vec4 colour;
void main() {
    vec2 at = gl_FragCoord.xy * 0.01 + gl_PointCoord;
    colour = texture(first, at) * shade + texture(second, at) + vec4(normal, 0.0);
    if (gl_FrontFacing) colour.a = 1.0;
}
