#version 450
// The cube's fragment shader: the picture of texture unit 0 under the light the
// vertex shader found for the face.

layout(location = 0) in vec2 uv;
layout(location = 1) flat in float light;

// Texture unit 0.
layout(set = 0, binding = 1) uniform sampler2D picture;

layout(location = 0) out vec4 colour;

void main() {
    vec4 texel = texture(picture, uv);
    colour = vec4(texel.rgb * light, texel.a);
}
